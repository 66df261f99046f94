// The creator's side against the real catalog, through the program's own publishing client:
// the release list, a signed release and its pack, publishing, moving channels, and the
// application's release lines.

#include <gtest/gtest.h>

#include "pack.hpp"
#include "publishing.hpp"
#include "support.hpp"

namespace {

using veskarn_catalog_test::Running;
using veskarn_core::verify::Channel;
namespace publishing = veskarn_core::publishing;
namespace session = veskarn_core::session;

// Runs the publishing calls against a live server and reads the state back after each change. The
// fixture starts a server for "mira" and signs a session in to it. The tests then see releases
// through release_list and parse_releases, change them with publish, move_channel and promote_app,
// and compare refusals by their error code. A separate test signs in as "ana" on a server of its
// own, to see the same endpoints refuse another role.
class Admin : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(veskarn_catalog_test::sign_in(*s)); }

    // Returns a value, so it can use only EXPECT and not ASSERT. A list that did not arrive
    // becomes a refusal and is not parsed, and either failure ends in an empty vector, which the
    // callers' size checks then stop on.
    std::vector<publishing::Release> releases(const std::string& flavour) {
        auto list = publishing::release_list(*s, flavour);
        EXPECT_TRUE(list.has_value());
        auto parsed = list ? publishing::parse_releases(*list) : std::unexpected(session::refusal("catalog_unexpected"));
        EXPECT_TRUE(parsed.has_value());
        return parsed.value_or(std::vector<publishing::Release>{});
    }

    // Must stay above the session: members are built in declaration order and the session is made
    // from this server, then destroyed before it.
    Running running{"mira"};
    std::unique_ptr<session::Session> s = veskarn_catalog_test::session_for(running);
};

TEST_F(Admin, ASignedReleaseGivesItsVerifiedPack) {
    const auto list = releases("retail");
    ASSERT_EQ(list.size(), 2u);
    // The newest release comes first, so index 0 is release 2 on beta and index 1 is the one on
    // stable.
    EXPECT_EQ(list[0].number, 2);
    EXPECT_EQ(list[0].channels, std::vector<Channel>{Channel::Beta});
    EXPECT_EQ(list[1].channels, std::vector<Channel>{Channel::Stable});
    EXPECT_TRUE(list[1].been_on_stable);

    auto signed_release = publishing::signed_release(*s, "retail", 2);
    ASSERT_TRUE(signed_release.has_value()) << signed_release.error().code;
    auto pack = publishing::verified_pack(running.trusted(), *signed_release);
    ASSERT_TRUE(pack.has_value()) << pack.error().code;
    // The outer value says that verification succeeded, the inner one that there is a pack. Both
    // are needed before the double dereference below.
    ASSERT_TRUE(pack->has_value());
    EXPECT_EQ((*pack)->addons.size(), 4u);
}

TEST_F(Admin, APublishedPackGoesToBetaAndThenToStable) {
    auto newest = publishing::signed_release(*s, "retail", 2);
    auto pack = publishing::verified_pack(running.trusted(), *newest);
    ASSERT_TRUE(pack.has_value() && pack->has_value());

    // Numbers never go back and are never reused.
    EXPECT_EQ(publishing::publish(*s, "retail", **pack, 2).error().code, "number_taken");
    EXPECT_EQ(publishing::publish(*s, "retail", **pack, 1).error().code, "number_taken");
    // The code differs from number_taken, so it is the pack's game that is refused here and not
    // the number.
    EXPECT_EQ(publishing::publish(*s, "forever", **pack, 7).error().code, "publish_refused");  // a Retail pack
    auto published = publishing::publish(*s, "retail", **pack, 3);
    ASSERT_TRUE(published.has_value()) << published.error().code;
    EXPECT_EQ(*published, 3);

    // Only a release offered on beta may become stable.
    ASSERT_TRUE(publishing::move_channel(*s, "retail", Channel::Beta, 2).has_value());
    // Beta now points at release 2, so release 3 is published but not on beta. The same call
    // succeeds two lines later, once release 3 has been moved there.
    EXPECT_EQ(publishing::move_channel(*s, "retail", Channel::Stable, 3).error().code, "not_on_beta_yet");
    ASSERT_TRUE(publishing::move_channel(*s, "retail", Channel::Beta, 3).has_value());
    ASSERT_TRUE(publishing::move_channel(*s, "retail", Channel::Stable, 3).has_value());
    const auto list = releases("retail");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].number, 3);
    // Moving to stable does not take the release off beta, so release 3 holds both channels, with
    // beta listed first.
    EXPECT_EQ(list[0].channels, (std::vector<Channel>{Channel::Beta, Channel::Stable}));

    // Everyone now loads the new release, signed by the server.
    session::Plans plans;
    auto view = plans.load(*s, running.trusted(), veskarn_catalog_test::policy(), "retail", Channel::Stable);
    ASSERT_TRUE(view.has_value()) << view.error().code;
    EXPECT_EQ(view->release, 3);
}

TEST_F(Admin, TheApplicationsBetaLineIsPromotedOnce) {
    auto lines = publishing::app_lines(*s);
    ASSERT_TRUE(lines.has_value()) << lines.error().code;
    ASSERT_TRUE(lines->stable && lines->beta);
    EXPECT_EQ(lines->stable->version, "0.1.0");
    EXPECT_EQ(lines->beta->version, "0.2.0");
    auto promoted = publishing::promote_app(*s);
    ASSERT_TRUE(promoted.has_value()) << promoted.error().code;
    EXPECT_EQ(promoted->stable->version, "0.2.0");
    // Stable has reached 0.2.0, the version beta held, so a second promotion finds nothing newer.
    EXPECT_EQ(publishing::promote_app(*s).error().code, "not_newer");
}

TEST(AdminRole, ASupporterIsRefusedTheAdminEndpoints) {
    Running running("ana");
    auto s = veskarn_catalog_test::session_for(running);
    ASSERT_TRUE(veskarn_catalog_test::sign_in(*s));
    EXPECT_EQ(publishing::release_list(*s, "retail").error().code, "catalog_unreachable");  // status 403
    // The refusal surfaces under a code that depends on the call: catalog_unreachable for the
    // list, app_release_failed for the promotion.
    EXPECT_EQ(publishing::promote_app(*s).error().code, "app_release_failed");
    // Being refused for the role must not end the sign-in, so the session is still ready
    // afterwards.
    EXPECT_EQ(s->snapshot().phase, session::Phase::Ready);
}

}  // namespace
