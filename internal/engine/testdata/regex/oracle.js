// Reference matcher: runs ECMAScript RegExp over texts and prints every match
// of a global search as UTF-16 spans, for comparison with the engine's RE2
// translation. Input lines: "P<TAB>flags<TAB>hex pattern" and "T<TAB>hex text";
// "N<TAB>hex text" asks for Number() of a text and "D<TAB>le|be|u8<TAB>hex bytes"
// for TextDecoder's output as hex UTF-8.
// Output: one line per (pattern, text): "p t start:end ..." or "p t error".
'use strict';
const fs = require('fs');
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
const patterns = [], texts = [], out = [];
const fromHex = (h) => Buffer.from(h, 'hex');
for (const line of lines) {
  const f = line.split('\t');
  if (f[0] === 'P') patterns.push({ flags: f[1], source: fromHex(f[2]).toString('utf8') });
  if (f[0] === 'T') texts.push(fromHex(f[1]).toString('utf8'));
  if (f[0] === 'N') out.push('N ' + String(Number(fromHex(f[1]).toString('utf8'))));
  if (f[0] === 'D') {
    const enc = { le: 'utf-16le', be: 'utf-16be', u8: 'utf-8' }[f[1]];
    const s = new TextDecoder(enc, { ignoreBOM: true }).decode(fromHex(f[2] || ''));
    out.push('D ' + Buffer.from(s, 'utf8').toString('hex'));
  }
}
patterns.forEach((p, pi) => {
  let re;
  try {
    re = new RegExp(p.source, p.flags.replace(/g/g, '') + 'g');
  } catch (e) {
    texts.forEach((_, ti) => out.push(`${pi} ${ti} error`));
    return;
  }
  texts.forEach((t, ti) => {
    const spans = [];
    re.lastIndex = 0;
    let m;
    while ((m = re.exec(t)) !== null) {
      spans.push(`${m.index}:${m.index + m[0].length}`);
      if (m[0].length === 0) re.lastIndex++;
    }
    out.push(`${pi} ${ti}` + (spans.length ? ' ' + spans.join(' ') : ''));
  });
});
fs.writeFileSync(process.argv[3], out.join('\n') + '\n');
