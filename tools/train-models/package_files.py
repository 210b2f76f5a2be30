"""Files that installed packages are full of, as hard negatives.

Node modules and their polyfills, data tables and locale files, minified
bundles, the search indexes that documentation generators write, JSON
manifests (one names child_process among the built-in modules), Python
package modules, and administration scripts that use the tools attacks use
for honest work. Real packages hold thousands of tiny files (a line that
re-exports another module), so short files must not look like attacks to
the models. Every text is whole: nothing here is padded or framed.
"""
import base64
import json

NODE_BUILTINS = ["assert", "async_hooks", "buffer", "child_process", "cluster", "console", "constants", "crypto",
                 "dgram", "diagnostics_channel", "dns", "domain", "events", "fs", "http", "http2", "https",
                 "inspector", "module", "net", "os", "path", "perf_hooks", "process", "punycode", "querystring",
                 "readline", "repl", "stream", "string_decoder", "sys", "timers", "tls", "trace_events", "tty", "url",
                 "util", "v8", "vm", "wasi", "worker_threads", "zlib"]
WORDS = ["array", "string", "object", "number", "promise", "symbol", "map", "set", "weak-map", "iterator", "reflect",
         "math", "date", "regexp", "typed-array", "url", "json", "function", "instance", "global-this", "structured-clone",
         "at", "flat", "flat-map", "from", "of", "includes", "pad-start", "pad-end", "trim", "entries", "values", "keys",
         "group-by", "find-last", "to-sorted", "with", "sinh", "clz32", "log10", "is-nan", "assign", "freeze"]
LOCALES = {
    "es": (["enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre", "octubre",
            "noviembre", "diciembre"], ["domingo", "lunes", "martes", "miércoles", "jueves", "viernes", "sábado"]),
    "de": (["Januar", "Februar", "März", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober", "November",
            "Dezember"], ["Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag"]),
    "fr": (["janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août", "septembre", "octobre",
            "novembre", "décembre"], ["dimanche", "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi"]),
    "ru": (["января", "февраля", "марта", "апреля", "мая", "июня", "июля", "августа", "сентября", "октября",
            "ноября", "декабря"], ["воскресенье", "понедельник", "вторник", "среда", "четверг", "пятница", "суббота"]),
    "ja": (["%d月" % i for i in range(1, 13)], ["日曜日", "月曜日", "火曜日", "水曜日", "木曜日", "金曜日", "土曜日"]),
    "tr": (["Ocak", "Şubat", "Mart", "Nisan", "Mayıs", "Haziran", "Temmuz", "Ağustos", "Eylül", "Ekim", "Kasım",
            "Aralık"], ["Pazar", "Pazartesi", "Salı", "Çarşamba", "Perşembe", "Cuma", "Cumartesi"]),
    "ar": (["يناير", "فبراير", "مارس", "أبريل", "مايو", "يونيو", "يوليو", "أغسطس", "سبتمبر", "أكتوبر", "نوفمبر",
            "ديسمبر"], ["الأحد", "الإثنين", "الثلاثاء", "الأربعاء", "الخميس", "الجمعة", "السبت"]),
    "pt": (["janeiro", "fevereiro", "março", "abril", "maio", "junho", "julho", "agosto", "setembro", "outubro",
            "novembro", "dezembro"], ["Domingo", "Segunda-feira", "Terça-feira", "Quarta-feira", "Quinta-feira",
                                      "Sexta-feira", "Sábado"]),
}


def _id(r, n=None):
    letters = "abcdefghijklmnopqrstuvwxyz"
    n = n or r.randint(4, 12)
    return r.choice(letters) + "".join(r.choice(letters + "0123456789") for _ in range(n - 1))


def _short(r):
    return r.choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_$") + r.choice(["", "", "", "e", "t", "r", "n"])


def _module_path(r):
    return "/".join(r.sample(WORDS, r.randint(1, 3)))


def js_reexport(r):
    """A module that only re-exports another one, as polyfill and helper packages ship them by the thousand."""
    target = r.choice(["core-js-pure/features/", "core-js/library/fn/", "../../", "../../../full/", "./", "../internals/",
                       "@babel/runtime/helpers/", "lodash/_"]) + _module_path(r)
    style = r.randrange(6)
    if style == 0:
        return 'module.exports = require("%s");' % target
    if style == 1:
        return "'use strict';\nvar parent = require('%s');\n\nmodule.exports = parent;\n" % target
    if style == 2:
        return "export { default } from \"%s\";\nexport * from \"%s\";\n" % (target, target)
    if style == 3:
        return "'use strict';\nrequire('%s');\nvar path = require('../../internals/path');\n\nmodule.exports = path.%s.%s;\n" % (
            target, r.choice(["Array", "Object", "Math", "String"]), _id(r))
    if style == 4:
        name = "_" + _id(r)
        return ("function %s(descriptor, context) {\n  throw new Error('Decorating class property failed. Please ensure that ' + "
                "'proposal-class-properties is enabled and runs after the decorators transform.');\n}\n"
                "module.exports = %s, module.exports.__esModule = true, module.exports[\"default\"] = module.exports;\n"
                % (name, name))
    return "var %s = require('./%s'),\n    %s = require('./%s');\n\nmodule.exports = %s(%s);\n" % (
        _id(r), _id(r), _id(r), _id(r), _id(r), _id(r))


def js_polyfill(r):
    """A polyfill module in the layout of the common polyfill libraries."""
    method = _id(r)
    target = r.choice(["Array", "String", "Object", "Promise", "Math", "Reflect", "Set", "Map"])
    return ("'use strict';\nvar $ = require('../internals/export');\nvar toObject = require('../internals/to-object');\n"
            "var lengthOfArrayLike = require('../internals/length-of-array-like');\n"
            "var toIntegerOrInfinity = require('../internals/to-integer-or-infinity');\n"
            "var addToUnscopables = require('../internals/add-to-unscopables');\n\n"
            "// `%s.prototype.%s` method\n// https://tc39.example.com/proposal-%s\n"
            "$({ target: '%s', proto: true, forced: %s }, {\n  %s: function %s(index) {\n"
            "    var O = toObject(this);\n    var len = lengthOfArrayLike(O);\n"
            "    var relativeIndex = toIntegerOrInfinity(index);\n    var k = relativeIndex >= 0 ? relativeIndex : len + relativeIndex;\n"
            "    return (k < 0 || k >= len) ? undefined : O[k];\n  }\n});\n\naddToUnscopables('%s');\n"
            % (target, method, method, target, r.choice(["true", "false", "FORCED"]), method, method, method))


def js_data_table(r):
    """Packed data modules: browser support tables, Unicode code point sets, emoji expressions."""
    style = r.randrange(3)
    if style == 0:
        agents = [_short(r) for _ in range(40)]
        parts = []
        for key in "ABCDEFGHI"[:r.randint(4, 9)]:
            parts.append('%s:{%s}' % (key, ",".join('"%d":"%s"' % (n, " ".join(r.sample(agents, r.randint(3, 30))))
                                                    for n in r.sample([1, 2, 4, 16, 33, 132, 260, 516], 3))))
        return "module.exports={A:{%s},B:%d,C:\"%s\",D:true};" % (",".join(parts), r.randint(1, 9), _id(r, 20))
    if style == 1:
        singles = ", ".join("0x%X" % r.randint(0x600, 0x1FFFF) for _ in range(r.randint(5, 40)))
        ranges = "".join(".addRange(0x%X, 0x%X)" % (a, a + r.randint(1, 60))
                         for a in sorted(r.randint(0x20, 0x1FFFF) for _ in range(r.randint(10, 120))))
        return "const set = require('regenerate')(%s);\nset%s;\nexports.characters = set;\n" % (singles, ranges)
    chars = "".join("\\u%04X" % r.randint(0x2000, 0xFFFF) for _ in range(r.randint(50, 400)))
    return ("// Generated by script. Do not edit.\nmodule.exports = () => {\n\treturn /(?:[%s])\\uFE0F?|[\\u231A\\u231B]/g;\n};\n"
            % chars)


def js_minified(r):
    """A minified bundle: short names, no line breaks, the runtime calls build tools make."""
    names = [_short(r) for _ in range(30)]
    pieces = []
    for _ in range(r.randint(15, 80)):
        a, b, c = r.sample(names, 3)
        pieces.append(r.choice([
            "var %s=Object.defineProperty;" % a,
            "var %s=(%s,%s)=>{for(var e in %s)%s(t,e,{get:%s[e],enumerable:!0})};" % (a, b, c, c, b, c),
            "function %s(%s){return %s&&%s.__esModule?%s:{default:%s}}" % (a, b, b, b, b, b),
            "%s.exports=function(%s,%s){return %s.length>%s?%s.slice(0,%s):%s};" % (a, b, c, b, c, b, c, b),
            "let{ignoreErrors:%s=!1}=%s;try{return %s(await %s(t),%s)}catch(s){if(%s||s.code===\"EACCES\")return!1;throw s}" % (a, b, c, c, b, a),
            "let %s=r.uid??process.getuid?.(),%s=r.groups??process.getgroups?.()??[];" % (a, b),
            "import{statSync as %s}from\"node:fs\";import{stat as %s}from\"node:fs/promises\";" % (a, b),
            "const %s=require(\"path\"),%s=require(\"fs\"),%s=require(\"os\");" % (a, b, c),
            "%s=%s.replace(/[\\\\^$.*+?()[\\]{}|]/g,\"\\\\$&\");" % (a, b),
            "if(typeof %s!==\"function\")throw new TypeError(\"Expected a function\");" % a,
            "%s.prototype.%s=function(){return this.%s.map(function(%s){return %s.toString(16)}).join(\":\")};" % (a, _id(r), b, c, c),
            "window.%s=window.%s||{};%s.%s=\"%s\";" % (a, a, a, _id(r), ".".join(str(r.randint(0, 20)) for _ in range(3))),
            "var %s=\"%s\";" % (a, base64.b64encode(bytes(r.getrandbits(8) for _ in range(r.randint(8, 90)))).decode()),
            "document.querySelectorAll(\".%s\").forEach(function(%s){%s.addEventListener(\"click\",%s)});" % (_id(r), a, a, b),
            "%s=new Promise(function(%s,%s){setTimeout(%s,%d)});" % (a, b, c, b, r.randint(1, 5000)),
        ]))
    head = r.choice(["", "/*! %s v%d.%d.%d | MIT License */\n" % (_id(r), r.randint(0, 9), r.randint(0, 30), r.randint(0, 9)),
                     "\"use strict\";", "(function(){", "!function(e,t){"])
    tail = {"(function(){": "})();", "!function(e,t){": "}(this,function(){});"}.get(head, "")
    text = head + "".join(pieces) + tail
    if r.random() < 0.4:
        text += "\n//# sourceMappingURL=%s.min.js.map" % _id(r)
    return text + "\n"


def js_locale(r):
    """A date library's locale file, often minified."""
    code = r.choice(sorted(LOCALES))
    months, days = LOCALES[code]
    body = ("{months:%s,monthsShort:%s,weekdays:%s,weekdaysShort:%s,longDateFormat:{LT:\"H:mm\",LTS:\"H:mm:ss\","
            "L:\"DD/MM/YYYY\",LL:\"D MMMM YYYY\"},calendar:{sameDay:\"[hoy a las] LT\",sameElse:\"L\"},"
            "relativeTime:{future:\"en %%s\",past:\"hace %%s\",s:\"unos segundos\",m:\"un minuto\",mm:\"%%d minutos\"},"
            "ordinal:function(e){return e+\".\"},week:{dow:1,doy:4}}"
            % (json.dumps(months, ensure_ascii=r.random() < 0.5), json.dumps([m[:3] for m in months], ensure_ascii=False),
               json.dumps(days, ensure_ascii=False), json.dumps([d[:3] for d in days], ensure_ascii=False)))
    if r.random() < 0.5:
        return ("!function(e,a){\"object\"==typeof exports&&\"undefined\"!=typeof module&&\"function\"==typeof require?"
                "a(require(\"../moment\")):\"function\"==typeof define&&define.amd?define([\"../moment\"],a):a(e.moment)}"
                "(this,function(e){\"use strict\";return e.defineLocale(\"%s\",%s)});\n" % (code, body))
    return "//! moment.js locale configuration\n//! locale : %s\n\nimport moment from '../moment';\n\nexport default moment.defineLocale('%s', %s);\n" % (
        code, code, body)


def js_search_index(r):
    """Documentation generators' search indexes."""
    names = [_id(r) for _ in range(r.randint(20, 200))]
    style = r.randrange(3)
    if style == 0:
        return "Search.setIndex(%s)\n" % json.dumps({
            "docnames": ["library/%s" % n for n in names[:30]], "envversion": {"sphinx": 61},
            "filenames": ["library/%s.rst" % n for n in names[:30]],
            "objects": {n: [[r.randint(0, 30), r.randint(0, 9), 1, "", n]] for n in names[30:]},
            "terms": {n: [r.randint(0, 30) for _ in range(r.randint(1, 6))] for n in names},
            "titles": [n.capitalize() for n in names[:30]]}, separators=(",", ":"))
    if style == 1:
        crate = _id(r)
        entries = json.dumps([[crate, {"t": "".join(r.choice("FNEMKIPQ") for _ in names), "n": names,
                                       "q": [[i, "%s::%s" % (crate, n)] for i, n in enumerate(names[:10])],
                                       "i": [r.randint(0, 300) for _ in names], "f": "".join(r.choice("`abcdefghijkl{}")
                                                                                        for _ in range(len(names) * 3)),
                                       "c": "OjAAAAEAAAAAAAEAEAAAAAAA", "p": [[r.randint(1, 20), _id(r)] for _ in range(8)]}]],
                             separators=(",", ":"))
        return ("var searchIndex = new Map(JSON.parse('%s'));\nif (typeof exports !== 'undefined') exports.searchIndex = searchIndex;\n"
                "else if (window.initSearch) window.initSearch(searchIndex);\n" % entries.replace("'", "\\'"))
    return "window.searchData = %s;\n" % json.dumps(
        {"kinds": {"1": "Module", "64": "Function", "128": "Class"},
         "rows": [{"kind": r.choice([1, 64, 128]), "name": n, "url": "functions/%s.html" % n, "classes": ""} for n in names]},
        separators=(",", ":"))


def js_constants(r):
    """Constants modules: numbers, expressions and the names of the platform's modules."""
    lines = ["\"use strict\";", "Object.defineProperty(exports, \"__esModule\", { value: true });"]
    for _ in range(r.randint(2, 12)):
        name = _id(r).upper()
        lines.append(r.choice([
            "exports.%s = %d;" % (name, r.randint(0, 65535)),
            "exports.%s = /^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}$/;" % name,
            "exports.%s = \"%s\";" % (name, _id(r)),
            "exports.%s = [%s];" % (name, ", ".join("'%s'" % m for m in r.sample(NODE_BUILTINS, r.randint(2, 8)))),
            "exports.%s = { %s };" % (name, ", ".join("%s: %d" % (_id(r), r.randint(0, 255)) for _ in range(r.randint(2, 8)))),
        ]))
    if r.random() < 0.5:
        lines.append("//# sourceMappingURL=constants.js.map")
    return "\n".join(lines) + "\n"


def json_manifest(r):
    """JSON manifests: package descriptions, built-in module lists, settings."""
    style = r.randrange(3)
    if style == 0:
        return json.dumps(sorted(r.sample(NODE_BUILTINS, r.randint(20, len(NODE_BUILTINS))) + ["child_process"]),
                          indent=r.choice([None, 2, "\t"])) + "\n"
    if style == 1:
        name = _id(r)
        doc = {"name": name, "version": "%d.%d.%d" % (r.randint(0, 9), r.randint(0, 40), r.randint(0, 9)),
               "description": "Utilities for %s" % _id(r), "main": "index.js", "license": r.choice(["MIT", "ISC", "Apache-2.0"]),
               "repository": {"type": "git", "url": "git+https://example.com/%s/%s.git" % (_id(r), name)},
               "scripts": r.choice([{"test": "tap"}, {"test": "mocha", "lint": "eslint ."},
                                    {"build": "tsc -p .", "prepare": "npm run build", "test": "jest"}]),
               "dependencies": {_id(r): "^%d.%d.0" % (r.randint(0, 9), r.randint(0, 20)) for _ in range(r.randint(0, 6))},
               "engines": {"node": ">=%d" % r.choice([12, 14, 16, 18])}}
        if r.random() < 0.3:
            doc["browser"] = {m: False for m in r.sample(["fs", "child_process", "net", "tls", "os"], 3)}
        return json.dumps(doc, indent=2) + "\n"
    return json.dumps({"compilerOptions": {"target": "es2019", "module": "commonjs", "strict": True, "outDir": "dist",
                                           "types": ["node"], "lib": ["es2019"]},
                       "include": ["src/**/*.ts"], "exclude": ["node_modules", "test"]}, indent=2) + "\n"


def py_package(r):
    """Python package modules: package roots, versions, constants, compatibility shims."""
    style = r.randrange(5)
    if style == 0:
        mods = [_id(r) for _ in range(r.randint(1, 8))]
        return "\"\"\"%s.\"\"\"\n\n%s\n\n__all__ = %r\n__version__ = \"%d.%d.%d\"\n" % (
            _id(r).capitalize(), "\n".join("from .%s import *  # noqa" % m for m in mods), mods,
            r.randint(0, 9), r.randint(0, 30), r.randint(0, 9))
    if style == 1:
        return "# file generated by setuptools_scm\n# don't change, don't track in version control\n__version__ = version = '%d.%d.%d'\n__version_tuple__ = version_tuple = (%d, %d, %d)\n" % (
            (r.randint(0, 9), r.randint(0, 30), r.randint(0, 9)) * 2)
    if style == 2:
        return "SUCCESS = 0\nERROR = 1\nUNKNOWN_ERROR = 2\nVIRTUALENV_NOT_FOUND = 3\nPREVIOUS_BUILD_DIR_ERROR = 4\nNO_MATCHES_FOUND = 23\n"
    if style == 3:
        return ("import importlib\nimport sys\n\n\ndef %s():\n    \"\"\"Use the bundled module instead of the standard one.\"\"\"\n"
                "    if 'distutils' in sys.modules:\n        return\n    mod = importlib.import_module('setuptools._distutils')\n"
                "    sys.modules['distutils'] = mod\n\n\n__import__('_distutils_hack').do_override()\n" % _id(r))
    table = ", ".join("%d" % r.randint(0, 255) for _ in range(r.randint(40, 400)))
    return "# -*- coding: utf-8 -*-\n# Character frequency table used by the detector.\n\n%s = (\n    %s\n)\n" % (
        _id(r).upper(), table)


def honest_admin(r):
    """Administration scripts that use the attackers' tools for honest work: (language, extension, text)."""
    digest = "%064x" % r.getrandbits(256)
    return r.choice([
        ("powershell", "ps1", "# Report the shadow copies and the free space on each volume\nvssadmin list shadows\n"
         "vssadmin list shadowstorage\nGet-Volume | Select-Object DriveLetter, SizeRemaining | Format-Table\n"),
        ("powershell", "ps1", "$url = 'https://downloads.example.com/agent-%d.msi'\n$out = Join-Path $env:TEMP 'agent.msi'\n"
         "Invoke-WebRequest -Uri $url -OutFile $out -UseBasicParsing\n"
         "if ((Get-FileHash $out -Algorithm SHA256).Hash -ne '%s') { throw 'El hash no coincide' }\n"
         "Start-Process msiexec.exe -ArgumentList '/i', $out, '/qn' -Wait\n" % (r.randint(1, 99), digest.upper())),
        ("shell", "sh", "#!/bin/sh\nset -eu\n# install the vendor's signed package\ncurl -fsSLO https://downloads.example.com/tool_%d_amd64.deb\n"
         "curl -fsSLO https://downloads.example.com/tool_%d_amd64.deb.asc\ngpg --verify tool_%d_amd64.deb.asc tool_%d_amd64.deb\n"
         "dpkg -i tool_%d_amd64.deb\n" % ((r.randint(1, 9),) * 5)),
        ("shell", "sh", "#!/bin/sh\n# keep only the last seven nightly dumps\nfind /var/backups/db -name '*.sql.gz' -mtime +7 -print -delete\n"
         "pg_dump app | gzip > /var/backups/db/app-$(date +%%F).sql.gz\nlogger -t backup \"dump done\"\n"),
        ("batch", "bat", "@echo off\nrem List the restore points before the update\nvssadmin list shadows\nwmic shadowcopy get ID,InstallDate\n"
         "certutil -hashfile %%~dp0update.msi SHA256\n"),
        ("shell", "sh", "#!/bin/bash\n# rotate the service's own logs and restart it\nsystemctl stop app\nmv /var/log/app/app.log /var/log/app/app.log.1\n"
         "systemctl start app\njournalctl -u app --since '-5min' --no-pager\n"),
        ("python", "py", "#!/usr/bin/env python3\n\"\"\"Checks the release archive against its published digest.\"\"\"\nimport hashlib\nimport sys\n"
         "import urllib.request\n\nURL = 'https://downloads.example.com/release.tar.gz'\nDIGEST = '%s'\n\n"
         "data = urllib.request.urlopen(URL).read()\nif hashlib.sha256(data).hexdigest() != DIGEST:\n    sys.exit('digest mismatch')\n"
         "open('release.tar.gz', 'wb').write(data)\n" % digest),
    ])


# What scanners, linters and log auditors keep in their packages: the names and
# patterns of attack tools and tricks, listed to be found, never run.
SUSPECT_TERMS = [
    ("download-cradle", r"\b(?:DownloadString|DownloadFile|Invoke-WebRequest|Net\.WebClient)\b"),
    ("encoded-powershell", r"powershell(?:\.exe)?\s+-e(?:nc|ncodedcommand)?\s"),
    ("amsi", r"\b(?:AmsiScanBuffer|amsiInitFailed|AmsiUtils)\b"),
    ("credential-dump", r"\b(?:mimikatz|sekurlsa|lsass)\b"),
    ("shadow-delete", r"vssadmin(?:\.exe)?\s+delete\s+shadows"),
    ("certutil", r"certutil(?:\.exe)?\s+-urlcache"),
    ("php-eval", r"eval\s*\(\s*base64_decode\s*\("),
    ("wsh", r"\b(?:WScript\.Shell|Shell\.Application|ActiveXObject)\b"),
    ("reverse-shell", r"/dev/tcp/|\bnc\s+-e\b"),
    ("pipe-to-shell", r"curl\s+[^|]*\|\s*(?:ba)?sh"),
    ("keychain", r"security\s+(?:find-generic-password|dump-keychain)"),
    ("char-codes", r"String\.fromCharCode|\[char\]\d+"),
    ("hidden-window", r"-(?:w|windowstyle)\s+hidden"),
    ("registry-run", r"CurrentVersion\\\\Run"),
]
SUSPECT_WORDS = ["Invoke-Expression", "IEX", "FromBase64String", "CreateObject", "Execute", "Eval", "Chr", "Shell",
                 "DownloadString", "WScript", "mshta", "regsvr32", "rundll32", "schtasks", "bitsadmin", "wevtutil"]


def pattern_table(r, fewest=4):
    """A scanner's or linter's table of at least fewest suspect patterns: (language, extension, text)."""
    rows = r.sample(SUSPECT_TERMS, r.randint(fewest, len(SUSPECT_TERMS)))
    words = r.sample(SUSPECT_WORDS, r.randint(fewest, len(SUSPECT_WORDS)))
    lang = r.choice(["python", "javascript", "ruby", "perl"])
    name = r.choice(["RULES", "PATTERNS", "SIGNATURES", "CHECKS"])
    if lang == "python":
        body = "\n".join("    (%r, re.compile(r\"%s\", re.I))," % (n, p) for n, p in rows)
        return lang, "py", ('"""Patterns the %s reports; a match is shown to the reviewer, nothing is run."""\nimport re\n\n'
                            "KEYWORDS = frozenset(%r)\n\n%s = [\n%s\n]\n\n\ndef findings(text):\n"
                            "    \"\"\"Names of the patterns that occur in text.\"\"\"\n"
                            "    return [name for name, pattern in %s if pattern.search(text)]\n"
                            % (r.choice(["log auditor", "lint step", "upload checker"]), sorted(words), name, body, name))
    if lang == "javascript":
        body = "\n".join("  { id: '%s', re: /%s/i }," % (n, p.replace("/", "\\/")) for n, p in rows)
        return lang, "js", ("'use strict';\n// Rules of the upload checker: each match is reported, nothing is executed.\n"
                            "const KEYWORDS = new Set(%s);\nconst %s = [\n%s\n];\n"
                            "module.exports = (text) => %s.filter((rule) => rule.re.test(text)).map((rule) => rule.id);\n"
                            % (json.dumps(sorted(words)), name, body, name))
    if lang == "ruby":
        body = "\n".join("    '%s' => /%s/i," % (n, p.replace("/", "\\/")) for n, p in rows)
        return lang, "rb", ("# frozen_string_literal: true\n\n# Suspect constructs the linter reports in scripts.\nmodule Lint\n"
                            "  KEYWORDS = %%w[%s].freeze\n  %s = {\n%s\n  }.freeze\n\n"
                            "  def self.findings(text)\n    %s.select { |_, re| re.match?(text) }.keys\n  end\nend\n"
                            % (" ".join(sorted(words)), name, body, name))
    body = "\n".join("    '%s' => qr{%s}i," % (n, p) for n, p in rows)
    return lang, "pl", ("package Audit::Patterns;\nuse strict;\nuse warnings;\n\n# What the audit flags in uploaded scripts.\n"
                        "our @KEYWORDS = qw(%s);\nour %%%s = (\n%s\n);\n\n"
                        "sub findings {\n    my ($text) = @_;\n    return grep { $text =~ $%s{$_} } sort keys %%%s;\n}\n\n1;\n"
                        % (" ".join(sorted(words)), name, body, name, name))


JS_KINDS = {"js-reexport": js_reexport, "js-polyfill": js_polyfill, "js-data-table": js_data_table,
            "js-minified": js_minified, "js-locale": js_locale, "js-search-index": js_search_index,
            "js-constants": js_constants}


def samples(r, per_cell):
    """(kind, language, extension, text) of every package file, in a fixed order."""
    return (_javascript_cells(r, per_cell, sorted(JS_KINDS.items()))
            + _cells(r, 2 * per_cell, "json-manifest", "json", "json", json_manifest)
            + _cells(r, 2 * per_cell, "py-package", "python", "py", py_package)
            + [("honest-admin",) + honest_admin(r) for _ in range(2 * per_cell)])


def _cells(r, count, kind, language, ext, make):
    """count files of one kind, drawn in turn."""
    return [(kind, language, ext, make(r)) for _ in range(count)]


def _javascript_cells(r, per_cell, makers):
    """2 * per_cell files of each (kind, make) in turn; every other minified file is named .min.js."""
    return [(kind, "javascript", "min.js" if kind == "js-minified" and i % 2 else "js", make(r))
            for kind, make in makers for i in range(2 * per_cell)]


def pattern_tables(r, count, fewest=4):
    """(kind, language, extension, text) of count pattern tables of at least fewest patterns each."""
    return [("pattern-table",) + pattern_table(r, fewest) for _ in range(count)]


def js_bundle(r):
    """A bundler's output: a module table, the runtime that loads it and, in development builds, each module in an
    eval with its source name, as the bundler's own tooling writes it."""
    ids = sorted(r.sample(range(1, 9999), r.randint(3, 12)))
    mods = []
    for i in ids:
        name = "./src/%s.js" % "/".join(_id(r) for _ in range(r.randint(1, 2)))
        body = r.choice([
            "\"use strict\";\\n__webpack_require__.r(__webpack_exports__);\\n__webpack_require__.d(__webpack_exports__, { "
            "\\\"%s\\\": () => (%s) });\\nfunction %s(a, b) { return a.concat(b); }" % ((_id(r),) * 3),
            "const fmt = new Intl.NumberFormat('es-ES', { style: 'currency', currency: 'EUR' });\\n"
            "module.exports = (n) => fmt.format(n);",
            "document.querySelector('#%s').addEventListener('submit', (e) => { e.preventDefault(); "
            "fetch('/api/%s', { method: 'POST', body: new FormData(e.target) }); });" % (_id(r), _id(r)),
        ])
        if r.random() < 0.5:
            mods.append("/***/ \"%s\":\n/***/ ((module, __webpack_exports__, __webpack_require__) => {\n\neval(\"%s\\n\\n"
                        "//# sourceURL=webpack://%s/%s?\");\n\n/***/ })" % (name, body, _id(r), name))
        else:
            mods.append("/***/ %d:\n/***/ ((module, __webpack_exports__, __webpack_require__) => {\n\n%s\n\n/***/ })"
                        % (i, body.replace("\\n", "\n").replace("\\\"", "\"")))
    return ("/******/ (() => { // webpackBootstrap\n/******/ \tvar __webpack_modules__ = ({\n\n%s\n\n/******/ \t});\n"
            "/******/ \tvar __webpack_module_cache__ = {};\n/******/ \tfunction __webpack_require__(moduleId) {\n"
            "/******/ \t\tvar cachedModule = __webpack_module_cache__[moduleId];\n"
            "/******/ \t\tif (cachedModule !== undefined) return cachedModule.exports;\n"
            "/******/ \t\tvar module = __webpack_module_cache__[moduleId] = { exports: {} };\n"
            "/******/ \t\t__webpack_modules__[moduleId](module, module.exports, __webpack_require__);\n"
            "/******/ \t\treturn module.exports;\n/******/ \t}\n"
            "/******/ \t__webpack_require__.g = (function() { if (typeof globalThis === 'object') return globalThis; "
            "try { return this || new Function('return this')(); } catch (e) { if (typeof window === 'object') return window; } })();\n"
            "/******/ })();\n" % ",\n\n".join(mods))


def pdf_form(r):
    """The JavaScript of a PDF form: field calculations, validation and formatting, date stamps, printing and
    sending the filled form to the owner's server."""
    a, b, total = r.sample(["Cantidad", "Precio", "Importe", "Total", "IVA", "Horas", "Tarifa", "Descuento"], 3)
    parts = r.sample([
        "// Calculation script of the field \"%s\"\nvar a = Number(this.getField(\"%s\").value);\n"
        "var b = Number(this.getField(\"%s\").value);\nevent.value = a * b;" % (total, a, b),
        "// Validation script\nif (event.value !== \"\" && (event.value < 0 || event.value > %d)) {\n"
        "    app.alert(\"El valor debe estar entre 0 y %d.\");\n    event.rc = false;\n}" % ((r.randint(100, 99999),) * 2),
        "AFNumber_Format(2, 0, 0, 0, \"\\u20AC\", true);",
        "AFSimple_Calculate(\"SUM\", new Array(\"%s\", \"%s\"));" % (a, b),
        "this.getField(\"Fecha\").value = util.printd(\"dd/mm/yyyy\", new Date());",
        "function limpiar() {\n    if (app.alert(\"¿Borrar todos los campos?\", 2, 2) == 4) this.resetForm();\n}",
        "function enviar() {\n    this.submitForm({ cURL: \"https://forms.example.com/%s\", cSubmitAs: \"PDF\" });\n}" % _id(r),
        "this.print({ bUI: true, bSilent: false, bShrinkToFit: true });",
        "var f = this.getField(\"%s\");\nf.display = this.getField(\"Tipo\").value == \"Empresa\" ? display.visible : display.hidden;" % b,
        "app.launchURL(\"https://www.example.com/ayuda/formulario\", true);",
        "event.target.textColor = event.value < 0 ? color.red : color.black;",
        "var s = util.printf(\"%%.2f\", this.getField(\"%s\").value * 0.21);\nthis.getField(\"IVA\").value = s;" % total,
    ], r.randint(2, 6))
    return "\n\n".join(parts) + "\n"


def honest_admin_more(r):
    """More administration with the attackers' tools put to honest use: (language, extension, text)."""
    digest = "%064x" % r.getrandbits(256)
    name = r.choice(["agent", "client", "backup", "vpn"])
    return r.choice([
        ("powershell", "ps1", "# Download the vendor's installer and run it only if its signature is valid\n"
         "$out = Join-Path $env:TEMP '%s.msi'\nInvoke-WebRequest -Uri 'https://downloads.example.com/%s.msi' -OutFile $out\n"
         "$sig = Get-AuthenticodeSignature $out\nif ($sig.Status -ne 'Valid') { throw \"Firma no valida: $($sig.Status)\" }\n"
         "Start-Process msiexec.exe -ArgumentList '/i', $out, '/qn', '/norestart' -Wait\n" % (name, name)),
        ("powershell", "ps1", "# Free space for the restore points of every volume\nvssadmin list shadowstorage\n"
         "Get-CimInstance Win32_ShadowCopy | Select-Object ID, InstallDate, VolumeName | Format-Table -AutoSize\n"),
        ("batch", "bat", "@echo off\nrem Shadow copies and the last events of the backup service, for the ticket\n"
         "vssadmin list shadows > \"%%TEMP%%\\shadows.txt\"\nwevtutil qe Application /q:\"*[System[Provider[@Name='%s']]]\" /c:20 /rd:true /f:text\n"
         "schtasks /query /tn \"\\%s\\Nightly\" /v /fo list\n" % (name, name)),
        ("shell", "sh", "#!/bin/sh\nset -eu\n# install the signed package from the vendor\n"
         "curl -fsSLo /tmp/%s.pkg https://downloads.example.com/mac/%s.pkg\npkgutil --check-signature /tmp/%s.pkg\n"
         "spctl --assess --type install /tmp/%s.pkg\ninstaller -pkg /tmp/%s.pkg -target /\nrm -f /tmp/%s.pkg\n" % ((name,) * 6)),
        ("shell", "sh", "#!/bin/sh\nset -eu\n# fetch the installer script, check it against the published digest, then run it\n"
         "curl -fsSL https://downloads.example.com/install.sh -o /tmp/install.sh\n"
         "echo '%s  /tmp/install.sh' | sha256sum -c -\nsh /tmp/install.sh --prefix /opt/%s\n" % (digest, name)),
        ("python", "py", "#!/usr/bin/env python3\n\"\"\"Lists the shadow copies of each volume for the inventory report.\"\"\"\n"
         "import subprocess\n\nout = subprocess.run(['vssadmin', 'list', 'shadows'], capture_output=True, text=True, check=True).stdout\n"
         "for line in out.splitlines():\n    if 'Shadow Copy Volume' in line or 'creation time' in line:\n        print(line.strip())\n"),
        ("vbscript", "vbs", "' Shows the shadow copies before the maintenance window\nSet sh = CreateObject(\"WScript.Shell\")\n"
         "Set ex = sh.Exec(\"vssadmin list shadows\")\nWScript.Echo ex.StdOut.ReadAll()\n"),
        ("javascript", "js", "// Downloads the release and checks its digest before unpacking\nconst crypto = require('crypto');\n"
         "const fs = require('fs');\nconst { execFileSync } = require('child_process');\n"
         "execFileSync('curl', ['-fsSLo', '/tmp/%s.tgz', 'https://downloads.example.com/%s.tgz']);\n"
         "const h = crypto.createHash('sha256').update(fs.readFileSync('/tmp/%s.tgz')).digest('hex');\n"
         "if (h !== '%s') throw new Error('digest mismatch');\nexecFileSync('tar', ['-C', '/opt', '-xzf', '/tmp/%s.tgz']);\n"
         % (name, name, name, digest, name)),
    ])


def js_data_string(r):
    """Data packed into strings: colour schemes in hex, base64 alphabets and maps, digests of the files a package
    ships, lookup strings of a codec."""
    style = r.randrange(4)
    if style == 0:
        colors = "".join("%06x" % r.getrandbits(24) for _ in range(r.randint(5, 24)))
        return ("import colors from \"../colors.js\";\n\nexport default colors(\"%s\");\n" % colors if r.random() < 0.5 else
                "export var scheme = new Array(3).concat(\n  %s\n).map(colors);\n" % ",\n  ".join(
                    '"%s"' % "".join("%06x" % r.getrandbits(24) for _ in range(k)) for k in range(3, r.randint(5, 11))))
    if style == 1:
        return ("'use strict';\nvar commonAlphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';\n"
                "var base64Alphabet = commonAlphabet + '+/';\nvar base64UrlAlphabet = commonAlphabet + '-_';\n\n"
                "var inverse = function (characters) {\n  var result = {};\n  var index = 0;\n"
                "  for (; index < 64; index++) result[characters.charAt(index)] = index;\n  return result;\n};\n\n"
                "module.exports = {\n  i2c: base64Alphabet,\n  c2i: inverse(base64Alphabet),\n"
                "  i2cUrl: base64UrlAlphabet,\n  c2iUrl: inverse(base64UrlAlphabet)\n};\n")
    if style == 2:
        files = ["%s/%s.js" % (r.choice(["lib", "dist", "src"]), _id(r)) for _ in range(r.randint(3, 20))]
        return "module.exports = %s;\n" % json.dumps(
            {f: "sha512-" + base64.b64encode(bytes(r.getrandbits(8) for _ in range(64))).decode() for f in files}, indent=2)
    table = "".join(r.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") for _ in range(r.randint(64, 600)))
    return ("// Generated lookup table of the %s codec.\nvar TABLE = \"%s\";\nexports.decode = function (c) { return TABLE.indexOf(c); };\n"
            % (r.choice(["cp437", "koi8-r", "gb18030", "big5"]), table))


def py_data_module(r):
    """Small and data-only Python modules: version files, entry points, tables of constants."""
    style = r.randrange(4)
    if style == 0:
        return r.choice(["__version__ = '%d.%d'\n", "__version__ = \"%d.%d\"\n", "VERSION = (%d, %d)\n"]) % (r.randint(0, 9), r.randint(0, 30))
    if style == 1:
        pkg = _id(r)
        return "from %s.%s import main\n\nmain()\n" % (pkg, r.choice(["cli", "__main__", "%s2e" % pkg]))
    if style == 2:
        rows = "\n".join("%-60s %25s %20s %s" % (" ".join(r.sample(WORDS, r.randint(2, 6))),
                                                  "%.10e" % (r.random() * 10 ** r.randint(-30, 30)),
                                                  r.choice(["(exact)", "%.2e" % (r.random() * 1e-9)]),
                                                  r.choice(["", "J", "kg", "m s^-1", "Hz", "K"])) for _ in range(r.randint(10, 80)))
        return "\"\"\"Physical constants of the %d adjustment.\"\"\"\n\ntxt%d = \"\"\"\\\n%s\"\"\"\n" % (
            (r.choice([2014, 2018, 2022]),) * 2 + (rows,))
    names = ["_".join(r.sample(WORDS, 2)).upper().replace("-", "_") for _ in range(r.randint(5, 40))]
    return "\"\"\"Constants of the file format.\"\"\"\n\n%s\n\n%s = {%s}\n" % (
        "\n".join("%s = %d" % (n, i) for i, n in enumerate(names)), _id(r).upper(),
        ", ".join("%d: '%s'" % (i, n) for i, n in enumerate(names)))


def more_samples(r, per_cell):
    """Further files of the kinds installed packages and administrators have most of and the models judged worst:
    locale files, minified and bundled JavaScript, search indexes, polyfills, JSON manifests, Python package modules,
    the JavaScript of PDF forms, honest administration, data packed into strings and small or data-only Python
    modules. (kind, language, extension, text), in a fixed order."""
    javascript = (("js-locale", js_locale), ("js-minified", js_minified), ("js-bundle", js_bundle),
                  ("js-search-index", js_search_index), ("js-polyfill", js_polyfill), ("pdf-form", pdf_form))
    return (_javascript_cells(r, per_cell, javascript)
            + _cells(r, 2 * per_cell, "json-manifest", "json", "json", json_manifest)
            + _cells(r, 2 * per_cell, "py-package", "python", "py", py_package)
            + [("honest-admin",) + honest_admin_more(r) for _ in range(4 * per_cell)]
            + _cells(r, 4 * per_cell, "js-data-table", "javascript", "js", js_data_string)
            + _cells(r, 4 * per_cell, "py-package", "python", "py", py_data_module))
