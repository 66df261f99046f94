// The program as the demo script runs it: making keys once, then serving in the foreground
// until it is told to stop.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "keys.hpp"
#include "support.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace {

// The catalog program with its standard output on a pipe.
struct Child : veskarn_test::Child {
    // The arguments pass through a static function because the base is constructed from them,
    // before this object exists.
    explicit Child(std::vector<std::string> args) : veskarn_test::Child(with_program(std::move(args))) {}
    static std::vector<std::string> with_program(std::vector<std::string> args) {
        // The program's path goes in front, as the first argument by convention names the program
        // itself.
        args.insert(args.begin(), VESKARN_CATALOG_PROGRAM);
        return args;
    }
};

TEST(Program, MakesKeysOnceAndServesUntilStopped) {
    veskarn_test::TempDir dir;
    const auto keys = dir / "keys";
    {
        Child make({"make-keys", keys.string()});
        // Waiting for the exit ensures the key files are complete before they are examined.
        EXPECT_EQ(make.wait(), 0);
    }
    for (const char* name : {"release.key", "attestation.key"}) {
        struct stat st{};
        ASSERT_EQ(stat((keys / name).c_str(), &st), 0) << name;
        // The mask drops the file type bits. 0600 leaves reading and writing to the owner and
        // nothing to anyone else.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    const std::string document = veskarn_test::read_file(keys / "trusted-keys.json");
    auto trusted = veskarn_core::keys::TrustedKeys::from_embedded(document, veskarn_core::keys::Environment::Local);
    ASSERT_TRUE(trusted.has_value());
    EXPECT_TRUE(trusted->verification_available());

    // Making keys again keeps the ones there are.
    const std::string release = veskarn_test::read_file(keys / "release.key");
    {
        Child again({"make-keys", keys.string()});
        EXPECT_EQ(again.wait(), 0);
    }
    EXPECT_EQ(veskarn_test::read_file(keys / "release.key"), release);
    // The trusted list has to stay as it was along with the private key, or the two would no
    // longer belong together.
    EXPECT_EQ(veskarn_test::read_file(keys / "trusted-keys.json"), document);

    // Port 0 lets the system pick a free port for each listener, so the real numbers are known
    // only from the lines the program prints.
    Child serve({"serve", "--data", VESKARN_DEMO_DATA, "--keys", keys.string(), "--site-port", "0", "--catalog-port",
                 "0", "--approve", "mira"});
    // The order is fixed: the site's line is printed first, then the catalog's.
    const std::string site = serve.line();
    const std::string catalog = serve.line();
    ASSERT_TRUE(site.starts_with("site http://127.0.0.1:")) << site;
    ASSERT_TRUE(catalog.starts_with("catalog http://127.0.0.1:")) << catalog;
    httplib::Client client("127.0.0.1", std::stoi(catalog.substr(catalog.rfind(':') + 1)));
    auto me = client.Get("/v1/me");
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 401);
    EXPECT_EQ(serve.line(), "catalog GET /v1/me 401");  // the request log, without queries or bodies
    kill(serve.pid, SIGTERM);
    // Exit status 0 shows that the program handled the signal and ended by itself; a process
    // killed by it would not exit normally.
    EXPECT_EQ(serve.wait(), 0);
}

TEST(Program, RefusesWhatItCannotServe) {
    veskarn_test::TempDir dir;
    {
        Child make({"make-keys", (dir / "keys").string()});
        ASSERT_EQ(make.wait(), 0);
    }
    std::filesystem::create_directory(dir / "empty");
    // Each row has one thing wrong: a key folder that is not there, an empty data folder, an
    // unknown account, a port above 65535, and no --keys at all. The real keys made above keep the
    // other rows from failing for want of keys.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"serve", "--data", VESKARN_DEMO_DATA, "--keys", (dir / "nothing").string()},
             {"serve", "--data", (dir / "empty").string(), "--keys", (dir / "keys").string()},
             {"serve", "--data", VESKARN_DEMO_DATA, "--keys", (dir / "keys").string(), "--approve", "nobody"},
             {"serve", "--data", VESKARN_DEMO_DATA, "--keys", (dir / "keys").string(), "--site-port", "70000"},
             {"serve", "--data", VESKARN_DEMO_DATA}}) {
        SCOPED_TRACE(args.back());
        Child child(args);
        // Nothing signals these children, so each has to give up by itself for the wait to return.
        EXPECT_NE(child.wait(), 0);
    }
}

}  // namespace
