// Builds the page into the folder given (CMake's page step passes its build tree's web/dist): one
// script, one stylesheet, the fonts and the grain texture with hashed names, the licences as a
// chunk the page imports only when asked, and index.html. Refuses a page whose modules import one
// another in a circle.
//
//   node build.mjs <output folder>
import * as esbuild from "esbuild";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { findCircles } from "./circles.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const mods = path.join(here, "node_modules");

// The fonts, as WOFF2 from npm, only the weights the stylesheet uses, each cut by script (the page
// loads a part only for a character it holds). The Latin parts are asked for by the page's head,
// before the script runs (PRELOADED).
const SCRIPTS = ["latin", "latin-ext", "cyrillic", "cyrillic-ext", "greek", "vietnamese"];
export const FAMILIES = [
  ["archivo", "Archivo", [600, 700, 800], ["latin", "latin-ext"]],
  ["manrope", "Manrope", [400, 600, 700], SCRIPTS],
  ["jetbrains-mono", "JetBrains Mono", [500, 700], SCRIPTS],
];
const fonts = {};
const PRELOADED = [];
for (const [family, , weights, subsets] of FAMILIES) {
  for (const w of weights) {
    for (const sub of subsets) {
      fonts[`${family}-${w}-${sub}`] = path.join(mods, `@fontsource/${family}/files`, `${family}-${sub}-${w}-normal.woff2`);
    }
    PRELOADED.push(fonts[`${family}-${w}-latin`]);
  }
}

// The @font-face rules for the fonts above (the stylesheet imports them as virtual:fonts.css), each
// with the characters of its script, as its package declares them.
function fontFaces() {
  const rules = [];
  for (const [family, name, weights, subsets] of FAMILIES) {
    for (const w of weights) {
      const css = fs.readFileSync(path.join(mods, `@fontsource/${family}/${w}.css`), "utf8");
      const ranges = {};
      for (const [, block] of css.matchAll(/@font-face\s*{([^}]*)}/g)) {
        const file = block.match(new RegExp(`${family}-([a-z-]+)-${w}-normal\\.woff2`));
        const range = block.match(/unicode-range:\s*([^;]+);/);
        if (file && range) ranges[file[1]] = range[1].trim();
      }
      for (const sub of subsets) {
        if (!ranges[sub]) throw new Error(`@fontsource/${family} declares no ${sub} characters for weight ${w}`);
        rules.push(`@font-face { font-family: "${name}"; font-weight: ${w}; font-display: block; src: url("font:${family}-${w}-${sub}") format("woff2"); unicode-range: ${ranges[sub]}; }`);
      }
    }
  }
  return rules.join("\n");
}

const iconNames = [
  "check", "circle-check", "circle-arrow-down", "download", "upload", "refresh-cw", "triangle-alert",
  "circle-x", "circle-minus", "info", "external-link", "lock", "chevron-down", "chevron-right", "clock",
  "link", "x", "gamepad-2", "folder-open", "folder-search", "log-in", "save", "rotate-ccw", "ellipsis",
  "layout-template", "sliders-horizontal", "puzzle", "user", "plus", "archive", "log-out", "copy",
];

// Each icon as a list of [tag, attributes]; the page draws them with createElementNS.
function iconModule() {
  const icons = {};
  for (const name of iconNames) {
    const svg = fs.readFileSync(path.join(mods, "lucide-static/icons", `${name}.svg`), "utf8");
    const body = svg.slice(svg.indexOf(">", svg.indexOf("<svg")) + 1, svg.lastIndexOf("</svg>"));
    const parts = [];
    for (const m of body.matchAll(/<(\w+)([^>]*?)\/?>/g)) {
      const attrs = {};
      for (const a of m[2].matchAll(/([\w-]+)="([^"]*)"/g)) attrs[a[1]] = a[2];
      parts.push([m[1], attrs]);
    }
    if (!parts.length) throw new Error(`icon ${name} has no drawing`);
    icons[name] = parts;
  }
  return `export default ${JSON.stringify(icons)};`;
}

// The libraries the program links, from Debian: shown with their version and licence expression,
// then their full copyright files.
const libraries = [
  ["libsodium", "libsodium23", "ISC"],
  ["libcurl", "libcurl4", "curl"],
  ["libzip", "libzip4", "BSD-3-Clause"],
  ["ICU", "libicu72", "ICU"],
  ["Brotli", "libbrotli1", "MIT"],
  ["OpenSSL", "libssl3", "Apache-2.0"],
  ["libsecret", "libsecret-1-0", "LGPL-2.1-or-later"],
  ["WebKitGTK", "libwebkit2gtk-4.1-0", "LGPL-2.0-or-later AND BSD-2-Clause"],
  ["GTK", "libgtk-3-0", "LGPL-2.1-or-later"],
  ["libdbusmenu-glib", "libdbusmenu-glib4", "LGPL-2.1-only OR LGPL-3.0-only"],
  ["GNU C++ library", "libstdc++6", "GPL-3.0-or-later WITH GCC-exception-3.1"],
];

function licencesModule() {
  const read = (p) => fs.readFileSync(p, "utf8").trim();
  const head = (t) => `== ${t} ==`;
  const font = (name, pkg) => [name, `@fontsource/${pkg} ${JSON.parse(read(path.join(mods, `@fontsource/${pkg}/package.json`))).version}`, "OFL-1.1", read(path.join(mods, `@fontsource/${pkg}/LICENSE`))];
  const fonts = [font("Archivo", "archivo"), font("Manrope", "manrope"), font("JetBrains Mono", "jetbrains-mono")];
  const icons = [["Lucide", `lucide-static ${JSON.parse(read(path.join(mods, "lucide-static/package.json"))).version}`, "ISC AND MIT", read(path.join(mods, "lucide-static/LICENSE"))]];
  const libs = libraries.map(([name, pkg, licence]) => [name, `Debian ${pkg} ${debianVersion(pkg)}`, licence, read(`/usr/share/doc/${pkg}/copyright`)]);
  const part = (title, items) => [
    head(title),
    items.map(([name, from, licence]) => `${name} (${from}): ${licence}`).join("\n"),
    ...items.map(([name, , , text]) => `--- ${name} ---\n\n${text}`),
  ].join("\n\n");
  const text = [
    "Veskarn UI is built with the open-source work below, under the licences that follow.",
    part("Fonts", fonts),
    part("Icons", icons),
    part("Libraries", libs),
  ].join("\n\n\n");
  return `export default ${JSON.stringify(text)};`;
}

function debianVersion(pkg) {
  const r = spawnSync("dpkg-query", ["-W", "-f", "${Version}", pkg], { encoding: "utf8" });
  if (r.status !== 0 || !r.stdout) throw new Error(`the Debian package ${pkg} is not installed (scripts/setup.sh installs it)`);
  return r.stdout;
}

// The grain tile: 128 x 128 white pixels whose opacity is drawn evenly from 0 to 6, from a fixed seed
// so every build writes the same bytes.
function grainPng() {
  const size = 128;
  let seed = 0x5eed1234;
  const next = () => ((seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0) >>> 8) % 7;
  const raw = Buffer.alloc((size * 4 + 1) * size);
  for (let y = 0; y < size; y++) {
    const row = y * (size * 4 + 1);
    raw[row] = 0;
    for (let x = 0; x < size; x++) raw.set([255, 255, 255, next()], row + 1 + x * 4);
  }
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const assets = {
  name: "veskarn-assets",
  setup(b) {
    b.onResolve({ filter: /^font:/ }, (a) => {
      const file = fonts[a.path.slice(5)];
      if (!file) throw new Error(`unknown font ${a.path}`);
      return { path: file };
    });
    b.onResolve({ filter: /^virtual:(icons|licences|fonts\.css)$/ }, (a) => ({ path: a.path, namespace: "virtual" }));
    b.onLoad({ filter: /^virtual:fonts\.css$/, namespace: "virtual" }, () => ({ contents: fontFaces(), loader: "css" }));
    b.onLoad({ filter: /^virtual:icons$/, namespace: "virtual" }, () => ({ contents: iconModule(), loader: "js" }));
    b.onLoad({ filter: /^virtual:licences$/, namespace: "virtual" }, () => ({ contents: licencesModule(), loader: "js" }));
    b.onResolve({ filter: /^texture:grain$/ }, () => ({ path: "frame-grain.png", namespace: "texture" }));
    b.onLoad({ filter: /.*/, namespace: "texture" }, () => ({ contents: grainPng(), loader: "file" }));
  },
};

export async function buildPage(out, entry = path.join(here, "src/main.js")) {
  fs.rmSync(out, { recursive: true, force: true });
  const result = await esbuild.build({
    entryPoints: { index: entry },
    bundle: true,
    splitting: true,
    format: "esm",
    target: ["chrome110", "safari16"],
    minify: true,
    legalComments: "none",
    outdir: path.join(out, "assets"),
    entryNames: "[name]-[hash]",
    chunkNames: "[name]-[hash]",
    assetNames: "[name]-[hash]",
    loader: { ".woff2": "file", ".png": "file" },
    plugins: [assets],
    metafile: true,
    logLevel: "warning",
  });

  const circles = findCircles(result.metafile);
  if (circles.length) {
    fs.rmSync(out, { recursive: true, force: true });
    throw new Error(`the page's modules import one another in a circle:\n${circles.map((c) => `  ${c.join(" -> ")}`).join("\n")}`);
  }

  const outputs = Object.keys(result.metafile.outputs).map((p) => path.relative(out, p).split(path.sep).join("/"));
  const script = outputs.find((p) => /^assets\/index-[\w-]+\.js$/.test(p));
  const style = outputs.find((p) => /^assets\/index-[\w-]+\.css$/.test(p));
  if (!script || !style) throw new Error("the build made no page script or stylesheet");
  // Every chunk but the page script must be the licences module: anything else would be loaded
  // without the shell knowing its hash.
  const chunks = outputs.filter((p) => p.endsWith(".js") && p !== script);
  if (chunks.length !== 1 || !/^assets\/licences-[\w-]+\.js$/.test(chunks[0])) {
    throw new Error(`unexpected script chunks: ${chunks.join(", ")}`);
  }
  // Each preloaded font's hashed name, from the output the bundler made of its file.
  const preload = PRELOADED.map((file) => {
    const made = Object.entries(result.metafile.outputs).find(([, o]) => Object.keys(o.inputs).some((i) => path.resolve(i) === file));
    if (!made) throw new Error(`the stylesheet uses no ${path.basename(file)}`);
    const name = path.relative(out, made[0]).split(path.sep).join("/");
    return `<link rel="preload" href="./${name}" as="font" type="font/woff2" crossorigin>`;
  });
  const html = fs.readFileSync(path.join(here, "index.html"), "utf8")
    .replace("%PRELOAD%", preload.join("\n"))
    .replaceAll("%SCRIPT%", `./${script}`)
    .replace("%STYLE%", `./${style}`);
  fs.writeFileSync(path.join(out, "index.html"), html);
  return outputs.length + 1;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const out = process.argv[2];
  if (!out) {
    console.error("usage: node build.mjs <output folder>");
    process.exit(2);
  }
  try {
    const n = await buildPage(path.resolve(out));
    console.log(`built ${n} files into ${out}`);
  } catch (err) {
    console.error(err.message);
    process.exit(1);
  }
}
