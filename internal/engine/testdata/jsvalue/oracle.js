// Reference for the rule language's value semantics: reads one value per line
// (JSON text, or the word undefined) and prints, per value, Number(), String()
// and truthiness, then === for every pair of values that are not lists or
// objects. Run as `node oracle.js cases.jsonl`; output goes to standard output.
// Output lines: "V <i> <String(Number(v))> <JSON.stringify(String(v))> <!!v>"
// and "E <i> <j> <a === b>".
'use strict';
const fs = require('fs');
const values = fs.readFileSync(process.argv[2], 'utf8').split('\n')
  .filter((l) => l.length > 0 && !l.startsWith('#'))
  .map((l) => (l === 'undefined' ? undefined : JSON.parse(l)));
const out = [];
values.forEach((v, i) => out.push(`V ${i} ${String(Number(v))} ${JSON.stringify(String(v))} ${!!v}`));
const primitive = (v) => v === null || typeof v !== 'object';
values.forEach((a, i) => values.forEach((b, j) => {
  if (primitive(a) && primitive(b)) out.push(`E ${i} ${j} ${a === b}`);
}));
process.stdout.write(out.join('\n') + '\n');
