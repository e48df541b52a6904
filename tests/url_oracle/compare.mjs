// Differential test of parse_url against Node's URL class.
//
//   node compare.mjs <url_probe> [--count N] [--seed S] [--show N]
//
// Builds a repeatable corpus of URL-like strings (a fixed seed drives a small PRNG), parses each
// with `new URL(input)` here and with parse_url through the url_probe program, and compares the
// verdict and every field. Exits 0 when they agree everywhere, 1 otherwise.
import { spawnSync } from 'node:child_process';
import process from 'node:process';
import { domainToUnicode } from 'node:url';

const FIELDS = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname', 'search', 'hash'];

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? Number(process.argv[at + 1]) : fallback;
}

const probe = process.argv[2];
if (!probe) {
  console.error('usage: node compare.mjs <url_probe> [--count N] [--seed S] [--show N]');
  process.exit(2);
}
const COUNT = option('--count', 4000);
const SEED = option('--seed', 20240611);
const SHOW = option('--show', 25);

// mulberry32: small, fast, and the same sequence on every machine.
function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = prng(SEED);
const int = (n) => Math.floor(random() * n);
const pick = (list) => list[int(list.length)];
const chance = (p) => random() < p;

// ---- pieces ------------------------------------------------------------------------------------

const SCHEMES = [
  'http', 'https', 'ws', 'wss', 'ftp', 'file', 'HTTP', 'hTtPs', 'FILE', 'Ws',
  'sc', 'non-special', 'mailto', 'javascript', 'data', 'blob', 'about', 'a+b-c.d', 'git+https',
  'urn', 'x', '1http', 'ht tp', 'h_t', '',
];
const SEPARATORS = ['://', '://', '://', ':/', ':', ':\\\\', ':///', ':\\/', ':/\\', '://///', ':/\\/\\'];

const CREDENTIALS = [
  '', '', '', '', 'user@', 'user:pass@', ':@', 'u:@', ':p@', 'u%40:p@', 'a@b@', 'us er:p w@', '@', '@@',
  '\u00fc:\u00e9@', 'a:b:c@', 'user:p%3Ass@', 'x\\y@', '"<>`{}|^@', 'a#b@', 'a/b@', 'a?b@',
];

const DOMAINS = [
  'example.com', 'EXAMPLE.Com', 'a.b.c', 'localhost', 'LoCaLhOsT', 'ex ample', 'ex%41mple', 'ex%2eample', 'a..b',
  'a.', '.', '..', 'x', 'a-b', '-a-', 'a--b', 'ab--c', '_srv.example', 'a*b', 'a~b', 'a!b', 'a$b', 'a=b',
  'a%b', 'a%25b', 'a%00b', 'a%20b', 'a%2Fb', 'a%5Bb', 'a|b', 'a^b', 'a<b', 'a"b', "a'b", 'a{b}', 'a`b',
  'xn--', 'xn--+-9nb', '+\u03d9', 'xn--zca', 'XN--ZCA', 'xn--n3h', 'xn--nxa', 'xn--abc', 'xn--a-ecp.ru', 'xn--pokxncvks', 'xn--ls8h',
  'xn--a', 'xn--xn--a-', 'foo.09', 'foo.0x', 'foo.0x4', 'foo.09..', '1.2.3.4.foo', 'foo.1.2.3.4',
  'a'.repeat(63), 'a'.repeat(64) + '.com', 'b'.repeat(300),
];

// Hosts beyond ASCII: mapped letters, deviation characters, scripts written right to left, symbols,
// joiners, full-width forms and other dots, combining marks, ignored code points.
const UNICODE_HOSTS = [
  'b\u00fccher.example', 'B\u00dcCHER.example', 'fa\u00df.de', 'FASS.de', '\u03c3\u03bf\u03c6\u03bf\u03c2.gr',
  '\u65e5\u672c.jp', '\u65e5\u672c\u3002jp', '\u65e5\u672c\uff0ejp', 'a\uff61b', '\uff21\uff22\uff23.com',
  '\uff10\uff38\uff43\uff10\uff0e\uff10\uff12\uff15\uff10\uff0e\uff10\uff11', '\u0661\u0662\u0663.example',
  '\u05d0\u05d1.example', '\u05d01.example', '1\u05d0.example', '\u0627\u0644\u0639\u0631\u0628\u064a\u0629.example',
  '\u2603.net', '\u{1f4a9}.la', '\u{1f4a9}', '\u2665.example', '\u00a9.example', '\u2460.example', '\u24b6.com',
  'a\u00adb', '\u00ad', 'a\u200bb', 'a\u200db', '\u0915\u094d\u200d\u0937', 'a\u200cb', '\u0628\u200c\u0628',
  'e\u0301.com', '\u0301e.com', 'a\u0308', '\u1e9e.de', '\u00e9-.com', '-\u00e9.com', '\u00e9--x', 'ab--\u00e9',
  'x\u00e9'.repeat(40), '\u00e9.' + 'c'.repeat(70), '\u00b7.com', 'l\u00b7l.com', '\u30fb.jp', '\u0375\u03b1',
  '\ufeffexample.com', 'ex\ufffdample', 'a\u2024b', '\u2488.com', 'a\u3002', '\u0130stanbul.tr', 'K\u212a.com',
  '\u00c5ngstr\u00f6m', '\u0410\u0411\u0412.ru', '\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444',
  'xn--\u00e9', '%C3%BC.example', '%e2%98%83', '%F0%9F%92%A9.123', '%ef%bc%85', '%ff.com', '\uff05',
  '\uff1c', '\u2100.com', '\u2474.com',
];

// Random labels from code point pools: letters of many scripts, compatibility forms that map
// (ligatures, full-width, squared and circled forms), symbols and emoji, combining marks, joiners
// and ignored code points, dots of other scripts, and code points the mapping refuses.
const POOLS = [
  [0x61, 0x7a], [0x41, 0x5a], [0x30, 0x39], [0x2d, 0x2d], [0xc0, 0x24f], [0x370, 0x3ff], [0x400, 0x4ff],
  [0x5d0, 0x5ea], [0x620, 0x64a], [0x660, 0x669], [0x900, 0x97f], [0xe01, 0xe3a], [0x3041, 0x30ff],
  [0x4e00, 0x4e40], [0xac00, 0xac40], [0x1100, 0x1175], [0x300, 0x36f], [0x2000, 0x206f], [0x2100, 0x214f],
  [0x2460, 0x24ff], [0x2600, 0x26ff], [0x1f300, 0x1f64f], [0xfb00, 0xfb06], [0xfe70, 0xfeff], [0xff01, 0xff5e],
  [0x3300, 0x33ff], [0x1d400, 0x1d7ff], [0xe000, 0xe010], [0xfff0, 0xfffd], [0x200b, 0x200d], [0xad, 0xad],
  [0x3002, 0x3002], [0xff0e, 0xff0e], [0xdf, 0xdf], [0x3c2, 0x3c2], [0x1e9e, 0x1e9e], [0x94d, 0x94d],
];
function unicodeLabel() {
  const length = 1 + int(8);
  let label = '';
  for (let i = 0; i < length; i += 1) {
    const [lo, hi] = pick(POOLS);
    label += String.fromCodePoint(lo + int(hi - lo + 1));
  }
  return label;
}
function unicodeHost() {
  const labels = [];
  const count = 1 + int(3);
  for (let i = 0; i < count; i += 1) labels.push(chance(0.3) ? pick(['com', 'example', 'xn--zca', 'a']) : unicodeLabel());
  return labels.join('.');
}

function ipv4Part() {
  const value = pick([0, 1, 7, 8, 10, 127, 255, 256, 0x7f, 0xff, 65535, 65536, 0xffffff, 0xffffffff, 2 ** 32, int(300), int(2 ** 32)]);
  switch (int(6)) {
    case 0: return '0x' + value.toString(16);
    case 1: return '0X' + value.toString(16).toUpperCase();
    case 2: return '0' + value.toString(8);
    case 3: return pick(['', '0x', '0', '00', '09', '0x7g', '08', '0xx1', ' 1', '1e2', '-1', '+1']);
    default: return String(value);
  }
}

function ipv4Host() {
  const parts = [];
  const count = 1 + int(5);
  for (let i = 0; i < count; i += 1) parts.push(ipv4Part());
  let host = parts.join('.');
  if (chance(0.15)) host += '.';
  if (chance(0.05)) host += '..';
  return host;
}

function ipv6Address() {
  const hex = () => pick(['0', '1', 'ffff', 'FFFF', 'abc', '00000', '12345', 'db8', '2001', '0000', 'g', '']);
  const shapes = [
    () => Array.from({ length: 8 }, hex).join(':'),
    () => Array.from({ length: int(4) }, hex).join(':') + '::' + Array.from({ length: int(4) }, hex).join(':'),
    () => '::' + pick(['1', 'ffff:127.0.0.1', '127.0.0.1', '1.2.3', '1.2.3.4.5', '01.2.3.4', '256.0.0.1', '1.2.3.4:5']),
    () => Array.from({ length: 6 }, hex).join(':') + ':' + pick(['1.2.3.4', '255.255.255.255', '0.0.0.0']),
    () => pick(['::', ':::', '::1', '1::', '1:::2', '1::2::3', ':1', '1:', '1:2:3:4:5:6:7:8:9', '0::0::0', '0:.0',
      '0:0:', '0:1.00.0.0.0', '::ffff:1.2.3.', 'v1.x', 'fe80::1%25eth0', '::1 ', '0:0:0:0:0:0:0:0', '1:0:0:2:0:0:0:3']),
  ];
  return pick(shapes)();
}

function host() {
  switch (int(10)) {
    case 0: case 1: return ipv4Host();
    case 2: return '[' + ipv6Address() + ']';
    case 3: return pick(['[', ']', '[::1', '::1]', '[::1]]', '[[::1]]', '[::1]x', 'x[::1]']);
    case 4: case 5: return pick(UNICODE_HOSTS);
    case 6: return unicodeHost();
    default: return pick(DOMAINS);
  }
}

const PORTS = ['', '', '', '', ':', ':80', ':443', ':21', ':0', ':00080', ':65535', ':65536', ':99999999999999', ':08', ':-1', ':8a', ': 80', ':8080', ':1\t2'];

const PATHS = [
  '', '/', '/a/b', '/a/b/', '/./', '/../', '/a/./b/../c', '/%2e/', '/%2E%2e/', '/.%2E/', '/a/..', '/a/.', '/..%2f',
  '\\a\\b', '/C:/', '/c|/x', '/C|', '//x', '///', '/\u00e4', '/a b', '/{}^`|', '/a%zz', '/%41%7a', '/"quoted"',
  '/a?/b', '/a#/b', '/\u{1f600}', '/a\u0000b', '/\u007f', '/\ufeff', '/\u00a0', '/C:/../..', '/./C:/x', '/a/..\\..\\b',
  'rel/path', 'C:/x', 'c|\\x', '..', '.', '%2e', '/\u3002/',
];
const QUERIES = ['', '', '?', '?a=b', "?'", '?"<>', '?\u00e4', '? x', '?a#?', '?%zz', '?`{}', '?\u0000', '??'];
const FRAGMENTS = ['', '', '#', '#a', '#`x', '# y', '#\u00e4', '##', '#a#b', '#"<>', '#\u0000'];

const NOISE = ['\t', '\n', '\r', ' ', '\u0000', '\u001f', '\u0001', '\u000b', '\u000c', '\u00a0', '\u3000'];

function sprinkle(s) {
  // Tabs and newlines anywhere (the parser drops them); other controls and spaces at the ends.
  let out = s;
  if (chance(0.15)) {
    const points = Array.from(out);  // by code point, so that no surrogate pair is split
    const count = 1 + int(3);
    for (let i = 0; i < count; i += 1) points.splice(int(points.length + 1), 0, pick(['\t', '\n', '\r']));
    out = points.join('');
  }
  if (chance(0.1)) out = Array.from({ length: 1 + int(3) }, () => pick(NOISE)).join('') + out;
  if (chance(0.1)) out += Array.from({ length: 1 + int(3) }, () => pick(NOISE)).join('');
  if (chance(0.08)) out = out.replaceAll('/', '\\');
  return out;
}

function generated() {
  const scheme = pick(SCHEMES);
  const sep = pick(SEPARATORS);
  const authority = pick(CREDENTIALS) + host() + pick(PORTS);
  const tail = pick(PATHS) + pick(QUERIES) + pick(FRAGMENTS);
  return sprinkle(scheme + sep + authority + tail);
}

// Opaque paths and other shapes the generator above rarely reaches.
const FIXED = [
  'mailto:someone@example.com', 'javascript:alert(1)', 'data:text/plain,hi there', 'sc:opaque  ?q', 'sc:opaque  #f',
  'sc:opaque  ', 'sc:a b c', 'sc: x', 'sc:\\\\x', 'sc:/.//p', 'sc:/..//p', 'sc:/a/..//p', 'sc://', 'sc://?', 'sc://#',
  'sc:///', 'sc://@h', 'sc://:1', 'sc://h:', 'sc://h:/', 'sc://[::1]:65535', 'file:', 'file:.', 'file:..',
  'file:C|/m', 'file:///C|/../..', 'file://localhost/C:', 'file://C:/x', 'file:\\\\server\\share', 'file:/C|\\a',
  'file://host:1/', 'file://loc%61lhost/x', 'file://xn--/p', 'http:', 'http:/', 'http://', 'http:///',
  'http://?', 'http://#', 'http:h', 'http:\\\\h', 'https:@h', 'ws:h', 'blob:https://a.b/c', 'about:blank', '#', '?',
  '', ' ', 'a:', 'A:', '+:x', '1:x', 'http://a:b@c:1/d?e#f', 'HTTP://H/%7e?%7E#%7e', 'http://h/\u00c0?\u00c0#\u00c0',
];

// ---- run ---------------------------------------------------------------------------------------

const seen = new Set();
const inputs = [];
for (const s of FIXED) {
  if (!seen.has(s)) {
    seen.add(s);
    inputs.push(s);
  }
}
for (let guard = 0; inputs.length < COUNT && guard < COUNT * 20; guard += 1) {
  const s = generated();
  if (!seen.has(s)) {
    seen.add(s);
    inputs.push(s);
  }
}

function nodeParse(input) {
  try {
    const u = new URL(input);
    const out = {};
    for (const f of FIELDS) out[f] = u[f];
    return out;
  } catch {
    return { failure: true };
  }
}

const run = spawnSync(probe, [], {
  input: inputs.map((s) => JSON.stringify(s)).join('\n') + '\n',
  maxBuffer: 256 * 1024 * 1024,
  encoding: 'utf8',
});
if (run.error || run.status !== 0) {
  console.error(`url_oracle: ${probe} failed: ${run.error ?? run.stderr}`);
  process.exit(1);
}
const lines = run.stdout.split('\n').filter((line) => line.length > 0);
if (lines.length !== inputs.length) {
  console.error(`url_oracle: ${inputs.length} inputs but ${lines.length} answers`);
  process.exit(1);
}

// ---- where Node's URL is known to differ --------------------------------------------------------
//
// Node's parser predates some changes to the URL rules that tests/data/urltestdata.json already
// holds, and has a few faults of its own. Each entry either rewrites Node's answer into what the
// rules give (when the difference is confined to one recognisable spot) or explains a verdict that
// differs. A difference that no entry explains fails the run.

// Splits a Node href into what comes before the path, the path, and the query and fragment.
function splitHref(u) {
  let rest = u.href;
  const hashPart = u.hash !== '' ? u.hash : rest.endsWith('#') ? '#' : '';
  rest = rest.slice(0, rest.length - hashPart.length);
  const searchPart = u.search !== '' ? u.search : rest.endsWith('?') ? '?' : '';
  rest = rest.slice(0, rest.length - searchPart.length);
  return { before: rest.slice(0, rest.length - u.pathname.length), tail: searchPart + hashPart };
}

function withPathname(u, pathname) {
  const { before, tail } = splitHref(u);
  return { ...u, pathname, href: before + pathname + tail };
}

const SPECIAL = new Set(['http:', 'https:', 'ws:', 'wss:', 'ftp:', 'file:']);
const cleaned = (input) => input.replace(/[\t\n\r]/g, '').replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '');

const REWRITES = [
  {
    why: 'Node leaves "^" unencoded in a path; the rules now encode it as %5E',
    apply: (input, u) => (u.pathname.startsWith('/') && u.pathname.includes('^')
      ? withPathname(u, u.pathname.replaceAll('^', '%5E')) : u),
  },
  {
    why: 'Node keeps a space that ends an opaque path before "?" or "#" as it is; the rules encode it as %20',
    apply: (input, u) => {
      if (u.pathname.startsWith('/') || !u.pathname.endsWith(' ') || splitHref(u).tail === '') return u;
      return withPathname(u, u.pathname.slice(0, -1) + '%20');
    },
  },
  {
    why: 'Node gives a non-special URL whose final ".." climbs to the root an empty path; the rules give one empty segment ("/")',
    apply: (input, u) => (!SPECIAL.has(u.protocol) && u.pathname === '' && /\/(\.|%2e)(\.|%2e)([?#]|$)/i.test(cleaned(input))
      ? withPathname(u, '/') : u),
  },
  {
    why: 'Node treats a first file: path segment that merely starts with a drive letter ("a:b:c") as a drive letter, which ".." cannot remove',
    apply: (input, u) => {
      const m = /^\/[A-Za-z][:|][^/]+(\/.*)$/.exec(u.pathname);
      return u.protocol === 'file:' && m && /[/\\](\.|%2e)(\.|%2e)/i.test(cleaned(input)) ? withPathname(u, m[1]) : u;
    },
  },
];

const labelsOf = (hostname) => hostname.split('.');
const RTL = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufeff]/u;
const RTL_LETTER = /^[\u05d0-\u05ea\u0620-\u064a\u066e-\u06d3]$/u;
const REFUSALS = [
  {
    why: 'Node accepts labels that mix right-to-left letters with left-to-right ones, or start with a digit, which the bidi rule refuses',
    applies: (u) => labelsOf(domainToUnicode(u.hostname)).some((l) => RTL.test(l) &&
      (Array.from(l).some((c) => /\p{L}/u.test(c) && !RTL.test(c)) || !RTL_LETTER.test(Array.from(l)[0]))),
  },
  {
    why: 'Node accepts an "xn--" label whose Punycode decodes to ASCII only, which current UTS #46 refuses',
    applies: (u) => labelsOf(u.hostname).some((l) => l.startsWith('xn--') && /^xn--[\x00-\x7f]*-$/.test(l)),
  },
];

let agree = 0;
const differ = [];
const explained = new Map();
inputs.forEach((input, i) => {
  const ours = JSON.parse(lines[i]);
  const theirs = nodeParse(input);
  const compare = (node) => {
    const diffs = [];
    if (Boolean(ours.failure) !== Boolean(node.failure)) {
      diffs.push(ours.failure ? `refused; node gives ${node.href}` : `gives ${ours.href}; node refuses`);
    } else if (!ours.failure) {
      for (const f of FIELDS) {
        if (ours[f] !== node[f]) diffs.push(`${f}: ${JSON.stringify(ours[f])} vs node ${JSON.stringify(node[f])}`);
      }
    }
    return diffs;
  };
  const diffs = compare(theirs);
  if (diffs.length === 0) {
    agree += 1;
    return;
  }
  let reasons = [];
  if (!theirs.failure) {
    let node = theirs;
    for (const rewrite of REWRITES) {
      const next = rewrite.apply(input, node);
      if (next !== node) reasons.push(rewrite.why);
      node = next;
    }
    if (compare(node).length !== 0) {
      reasons = [];
      if (ours.failure) reasons = REFUSALS.filter((r) => r.applies(theirs)).map((r) => r.why).slice(0, 1);
    }
  }
  if (reasons.length === 0) {
    differ.push({ input, diffs });
    return;
  }
  for (const why of reasons) explained.set(why, (explained.get(why) ?? 0) + 1);
});

for (const [why, count] of explained) console.log(`known Node difference (${count}): ${why}`);
for (const d of differ.slice(0, SHOW)) console.log(`DIFFER ${JSON.stringify(d.input)}\n    ${d.diffs.join('\n    ')}`);
if (differ.length > SHOW) console.log(`... and ${differ.length - SHOW} more`);
const failures = inputs.filter((_, i) => lines[i].startsWith('{"failure"')).length;
console.log(`url_oracle: node ${process.version}, seed ${SEED}: ${inputs.length} inputs (${failures} refused), ` +
  `${agree} agree, ${inputs.length - agree - differ.length} differ in known ways, ${differ.length} differ otherwise`);
process.exit(differ.length === 0 ? 0 : 1);
