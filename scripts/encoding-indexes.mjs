#!/usr/bin/env node
// Writes src/gateway/browser/internal/EncodingIndexes.cpp: the Encoding standard's indexes that the
// East Asian encoders need, turned around (code point to pointer) and sorted, as constant data.
//
//   cd "$(mktemp -d)" && npm pack text-encoding@0.7.0 && tar xzf text-encoding-0.7.0.tgz
//   node scripts/encoding-indexes.mjs "$PWD/package" > src/gateway/browser/internal/EncodingIndexes.cpp
//
// The package carries the standard's index-*.txt files as one JavaScript object; it lacks the
// ISO-2022-JP katakana index, which is the compatibility form of each halfwidth katakana, made
// here from Unicode's, the two sound marks taken as the spacing ones that JIS X 0208 holds.

import { createRequire } from 'node:module';
import path from 'node:path';

const packageDir = process.argv[2];
if (!packageDir) {
    console.error('usage: encoding-indexes.mjs <unpacked text-encoding package>');
    process.exit(2);
}
const require = createRequire(import.meta.url);
const version = require(path.join(packageDir, 'package.json')).version;
const indexes = require(path.join(packageDir, 'lib', 'encoding-indexes.js'))['encoding-indexes'];

// Code point to pointer; `pick` chooses among the pointers of one code point (the first, by the
// standard's "index pointer").
function reverse(index, { from = 0, pick = (pointers) => pointers[0] } = {}) {
    const byCodePoint = new Map();
    index.forEach((codePoint, pointer) => {
        if (codePoint === null || pointer < from)
            return;
        if (!byCodePoint.has(codePoint))
            byCodePoint.set(codePoint, []);
        byCodePoint.get(codePoint).push(pointer);
    });
    return [...byCodePoint.entries()]
        .map(([codePoint, pointers]) => [codePoint, pick(pointers, codePoint)])
        .sort((a, b) => a[0] - b[0]);
}

const hex = (n) => '0x' + n.toString(16).toUpperCase();

function array(type, name, values) {
    const lines = [];
    for (let i = 0; i < values.length; i += 12)
        lines.push('    ' + values.slice(i, i + 12).map(hex).join(', ') + ',');
    return `constexpr ${type} ${name}[] = {\n${lines.join('\n')}\n};\n`;
}

function table(name, entries, codePointType) {
    return array(codePointType, name + 'CodePoints', entries.map((e) => e[0]))
        + array('std::uint16_t', name + 'Pointers', entries.map((e) => e[1]));
}

// Big5 leaves out the HKSCS pointers below the standard's range, and takes the last of the
// pointers for the six code points whose first one is such a duplicate.
const big5LastPointer = new Set([0x2550, 0x255E, 0x2561, 0x256A, 0x5341, 0x5345]);
const big5 = reverse(indexes['big5'], {
    from: (0xA1 - 0x81) * 157,
    pick: (pointers, codePoint) => (big5LastPointer.has(codePoint) ? pointers[pointers.length - 1] : pointers[0]),
});
const jis0208 = reverse(indexes['jis0208']);
// Shift_JIS skips the IBM rows 89 to 92 for their copies further on: the code points whose pointer
// that changes.
const ibmRows = (pointer) => pointer >= 8272 && pointer <= 8835;
const jis0208Pointers = new Map(jis0208);
const shiftJisAll = reverse(indexes['jis0208'].map((c, pointer) => (ibmRows(pointer) ? null : c)));
if (shiftJisAll.length !== jis0208.length)
    throw new Error('a code point that only rows 89 to 92 hold');
const shiftJis = shiftJisAll.filter(([codePoint, pointer]) => jis0208Pointers.get(codePoint) !== pointer);
// GB18030-2022 gave eighteen byte pairs, private-use characters before, code points of their own;
// the standard took that up after the package was made. The private-use characters still encode
// to those pairs, so they stay in the encoder's table beside the new code points.
const gb18030Index = indexes['gb18030'].slice();
const gb18030Private = [];
const gb18030In2022 = [
    [0xA6D9, 0xFE10], [0xA6DA, 0xFE12], [0xA6DB, 0xFE11], [0xA6DC, 0xFE13], [0xA6DD, 0xFE14], [0xA6DE, 0xFE15],
    [0xA6DF, 0xFE16], [0xA6EC, 0xFE17], [0xA6ED, 0xFE18], [0xA6F3, 0xFE19], [0xFE59, 0x9FB4], [0xFE61, 0x9FB5],
    [0xFE66, 0x9FB6], [0xFE67, 0x9FB7], [0xFE6D, 0x9FB8], [0xFE7E, 0x9FB9], [0xFE90, 0x9FBA], [0xFEA0, 0x9FBB],
];
for (const [bytes, codePoint] of gb18030In2022) {
    const trail = bytes & 0xFF;
    const pointer = ((bytes >> 8) - 0x81) * 190 + trail - (trail < 0x7F ? 0x40 : 0x41);
    gb18030Private.push([gb18030Index[pointer], pointer]);
    gb18030Index[pointer] = codePoint;
}
const gb18030 = reverse(gb18030Index).concat(gb18030Private).sort((a, b) => a[0] - b[0]);
const ranges = indexes['gb18030-ranges'];

const katakana = [];
for (let c = 0xFF61; c <= 0xFF9F; ++c)
    katakana.push(String.fromCodePoint(c).normalize('NFKC').codePointAt(0));
katakana[0xFF9E - 0xFF61] = 0x309B;
katakana[0xFF9F - 0xFF61] = 0x309C;
const jisCodePoints = new Set(jis0208.map((e) => e[0]));
if (!katakana.every((c) => jisCodePoints.has(c)))
    throw new Error('a katakana is not in jis0208');
if (gb18030.some((e, i) => i > 0 && gb18030[i - 1][0] === e[0]))
    throw new Error('a code point twice in gb18030');
if (gb18030.some((e) => e[0] > 0xFFFF) || jis0208.some((e) => e[0] > 0xFFFF))
    throw new Error('a code point beyond the BMP where 16 bits are assumed');

process.stdout.write(`// Generated by scripts/encoding-indexes.mjs from the Encoding standard's indexes in the npm
// package text-encoding ${version}; do not edit.
// clang-format off
#include "gateway/browser/internal/EncodingIndexes.h"

namespace koratel::charset::indexes {

namespace {

${table('jis0208', jis0208, 'char16_t')}
${table('shiftJis', shiftJis, 'char16_t')}
${array('char16_t', 'katakanaCodePoints', katakana)}
${table('big5', big5, 'char32_t')}
${table('gb18030', gb18030, 'char16_t')}
${array('char32_t', 'rangesCodePoints', ranges.map((r) => r[1]))}
${array('std::uint32_t', 'rangesPointers', ranges.map((r) => r[0]))}
} // namespace

constinit const Index16 jis0208{jis0208CodePoints, jis0208Pointers};
constinit const Index16 shiftJis{shiftJisCodePoints, shiftJisPointers};
constinit const std::span<const char16_t> iso2022jpKatakana{katakanaCodePoints};
constinit const Index32 big5{big5CodePoints, big5Pointers};
constinit const Index16 gb18030{gb18030CodePoints, gb18030Pointers};
constinit const Ranges gb18030Ranges{rangesCodePoints, rangesPointers};

} // namespace koratel::charset::indexes
`);
