"""Ordinary files that look like the attack families: the hard negatives.

Notes on protecting against ransomware, admin VBA modules and HTA tools,
analytics and build scripts, PHP form handlers, daemons and monitors, and
installers that fetch a file and verify it before use. Each kind is written
in the languages where administrators and developers write it.
"""
from families import BLOCKS, LANGUAGES, _ident, frame

SITES = ["downloads.example.com", "repo.example.com", "mirror.example.net.invalid", "intranet.example.com"]


def _site(r, name):
    return "https://%s/%s" % (r.choice(SITES), name)


def protection_note(r):
    return r.choice([
        "How we protect your files against ransomware\n\nAll shared folders are copied every night to an offline backup.\n"
        "If your files are ever encrypted by ransomware, do not pay: call the help desk at extension %d.\n"
        "We restore from the backup of the previous night.",
        "README - backups\n\nThis disk holds the weekly backup copies. Keep it disconnected when not in use.\n"
        "Ransomware can encrypt every connected drive; an offline copy is the only safe copy.\nOwner: %d",
        "Security reminder %d\n\nNever open attachments you did not expect. Report any message that asks for\n"
        "payment in bitcoin or claims that your files are locked. Our backups are tested monthly.",
    ]) % r.randint(100, 999)


def neg_protection(r, lang):
    b = BLOCKS[lang]
    path = "README_BACKUP.txt" if lang in ("shell", "python", "perl", "ruby", "php", "javascript") else "C:\\Backup\\README.txt"
    copy = {"powershell": "robocopy C:\\Data E:\\Backup /MIR /R:2", "batch": "robocopy C:\\Data E:\\Backup /MIR /R:2",
            "shell": "rsync -a --delete /srv/data/ /mnt/backup/data/"}.get(lang)
    lines = [b["write"](path, protection_note(r))]
    if copy:
        lines.append(copy)
    return lines


def neg_installer(r, lang):
    b = BLOCKS[lang]
    name = r.choice(["tool", "agent", "client", "driver"]) + r.choice([".msi", ".tar.gz", ".pkg", ".zip"])
    digest = "%064x" % r.getrandbits(256)
    verify = {
        "powershell": "if ((Get-FileHash -Algorithm SHA256 \"$env:TEMP\\%s\").Hash -ne '%s') { throw 'checksum mismatch' }\nStart-Process msiexec -ArgumentList '/i', \"$env:TEMP\\%s\", '/qn' -Wait" % (name, digest.upper(), name),
        "batch": "certutil -hashfile %%TEMP%%\\%s SHA256 | find /i \"%s\" || exit /b 1\nmsiexec /i %%TEMP%%\\%s /qn" % (name, digest, name),
        "shell": "echo '%s  /tmp/.%s' | sha256sum -c - || exit 1\ntar -C /opt -xzf /tmp/.%s" % (digest, name, name),
        "python": "import hashlib\nif hashlib.sha256(open('/tmp/.%s', 'rb').read()).hexdigest() != '%s':\n    sys.exit('checksum mismatch')" % (name, digest),
        "javascript": "const h = require('crypto').createHash('sha256').update(require('fs').readFileSync('/tmp/.%s')).digest('hex');\nif (h !== '%s') throw new Error('checksum mismatch');" % (name, digest),
        "php": "if (hash_file('sha256', '/tmp/.%s') !== '%s') { exit('checksum mismatch'); }" % (name, digest),
        "perl": "use Digest::SHA; die 'checksum mismatch' unless Digest::SHA->new(256)->addfile('/tmp/.%s')->hexdigest eq '%s';" % (name, digest),
        "ruby": "require 'digest'; abort 'checksum mismatch' unless Digest::SHA256.file('/tmp/.%s').hexdigest == '%s'" % (name, digest),
    }.get(lang, 'If LCase(fileHash) <> "%s" Then WScript.Quit 1' % digest)
    return [b["fetch"](_site(r, name), name), verify]


def neg_service_admin(r, lang):
    svc = r.choice(["nginx", "Spooler", "postgresql", "W32Time", "cups", "sshd"])
    cmd = r.choice(["systemctl restart %s" % svc, "net stop %s && net start %s" % (svc, svc),
                    "netsh advfirewall firewall add rule name=Web dir=in action=allow protocol=TCP localport=443",
                    "nft add rule inet filter input tcp dport 443 accept", "wbadmin start backup -backupTarget:E: -quiet",
                    "tmutil startbackup --auto", "schtasks /query /tn Backup", "crontab -l"])
    b = BLOCKS[lang]
    line = b["run"](cmd)
    return [b["comment"] + " maintenance: " + cmd.split()[0], line] if lang != "batch" else ["rem maintenance", cmd]


def neg_admin_vba(r, lang):
    return ["Dim total As Double, c As Range", "For Each c In Range(\"B2:B%d\")" % r.randint(10, 500),
            "    total = total + c.Value", "Next", "Range(\"C1\").Value = total",
            "MsgBox \"Total: \" & Format(total, \"#,##0.00\")",
            'ActiveWorkbook.SaveCopyAs "\\\\fileserver\\reports\\" & Format(Date, "yyyymmdd") & ".xlsx"']


def neg_admin_hta(r, lang):
    return ['Set net = CreateObject("WScript.Network")', 'Set wmi = GetObject("winmgmts:\\\\.\\root\\cimv2")',
            'For Each d In wmi.ExecQuery("Select * from Win32_LogicalDisk")',
            '    document.getElementById("out").innerHTML = document.getElementById("out").innerHTML & d.DeviceID & " " & d.FreeSpace & "<br>"',
            "Next", 'MsgBox "Equipo: " & net.ComputerName']


def neg_analytics(r, lang):
    u = _site(r, "collect")
    return ["(function () {", "  var q = window.dataLayer = window.dataLayer || [];",
            "  document.addEventListener('click', function (e) { if (e.target.dataset.track) q.push({event: e.target.dataset.track}); });",
            "  window.addEventListener('beforeunload', function () { navigator.sendBeacon('%s', JSON.stringify(q)); });" % u,
            "  var s = document.createElement('script'); s.async = true; s.src = '%s'; document.head.appendChild(s);" % _site(r, "tag.js"),
            "})();"]


def neg_build_script(r, lang):
    b = BLOCKS[lang]
    steps = {"javascript": ["// postinstall: build the native addon", "const { execSync } = require('child_process');",
                            "execSync('node-gyp rebuild', { stdio: 'inherit' });",
                            "require('fs').copyFileSync('build/Release/addon.node', 'lib/addon.node');"],
             "shell": ["set -eu", "cmake -S . -B build -G Ninja", "cmake --build build", "ctest --test-dir build"],
             "python": ["import subprocess", "subprocess.run(['python3', '-m', 'build'], check=True)",
                        "subprocess.run(['twine', 'check', 'dist/*'], check=True)"],
             "powershell": ["dotnet restore", "dotnet build -c Release", "dotnet test --no-build"],
             "batch": ["call npm ci", "call npm run build", "xcopy /e /y dist C:\\inetpub\\wwwroot\\app\\"]}
    return steps.get(lang) or [b["run"]("make all")]


def neg_form_handler(r, lang):
    field = r.choice(["email", "name", "message", "phone"])
    own = {
        "php": ["$%s = filter_input(INPUT_POST, '%s', FILTER_SANITIZE_SPECIAL_CHARS);" % (field, field),
                "if ($_SERVER['REQUEST_METHOD'] === 'POST' && $%s) {" % field,
                "    $stmt = $pdo->prepare('INSERT INTO contacts (%s) VALUES (?)');" % field,
                "    $stmt->execute([$%s]);" % field, "    mail('info@example.com', 'Contacto', htmlspecialchars($%s));" % field,
                "    header('Location: /gracias.html');", "}"],
        "python": ["import cgi, html", "form = cgi.FieldStorage()", "value = html.escape(form.getfirst('%s', ''))" % field,
                   "print('Content-Type: text/html\\n')", "print('<p>Gracias, %s</p>' % value)"],
        "perl": ["use CGI; my $q = CGI->new;", "my $v = $q->escapeHTML($q->param('%s') // '');" % field,
                 "print $q->header, \"<p>Gracias $v</p>\";"],
        "ruby": ["require 'cgi'; cgi = CGI.new", "v = CGI.escapeHTML(cgi['%s'])" % field, "puts cgi.header; puts \"<p>Gracias #{v}</p>\""],
        "javascript": ["app.post('/contact', (req, res) => {", "  const v = String(req.body.%s || '').slice(0, 200);" % field,
                       "  db.run('INSERT INTO contacts (%s) VALUES (?)', [v]);" % field, "  res.redirect('/gracias');", "});"],
    }
    return own.get(lang) or neg_service_admin(r, lang)


def neg_daemon(r, lang):
    own = {
        "python": ["import socket, time, logging", "srv = socket.socket(); srv.bind(('127.0.0.1', %d)); srv.listen()" % r.randint(8000, 9000),
                   "while True:", "    conn, _ = srv.accept()", "    conn.sendall(b'ok\\n'); conn.close()",
                   "    logging.info('health check answered at %s', time.ctime())"],
        "perl": ["use IO::Socket::INET;", "my $s = IO::Socket::INET->new(LocalPort => %d, Listen => 5, Reuse => 1);" % r.randint(8000, 9000),
                 "while (my $c = $s->accept) { print $c \"ok\\n\"; close $c; }"],
        "shell": ["while true; do", "  if ! systemctl is-active --quiet nginx; then systemctl restart nginx; logger 'nginx restarted'; fi",
                  "  df -h / | awk 'NR==2 && $5+0 > 90 { print \"disk almost full\" }'", "  sleep 60", "done"],
        "ruby": ["require 'socket'", "server = TCPServer.new('127.0.0.1', %d)" % r.randint(8000, 9000),
                 "loop { c = server.accept; c.puts 'ok'; c.close }"],
        "powershell": ["while ($true) {", "  $s = Get-Service -Name Spooler", "  if ($s.Status -ne 'Running') { Start-Service Spooler; Write-EventLog -LogName Application -Source Monitor -EventId 1 -Message 'restarted' }",
                       "  Start-Sleep -Seconds 60", "}"],
        "javascript": ["const http = require('http');", "http.createServer((req, res) => res.end('ok')).listen(%d, '127.0.0.1');" % r.randint(8000, 9000),
                       "setInterval(() => console.log(new Date().toISOString(), process.memoryUsage().rss), 60000);"],
    }
    return own.get(lang) or neg_service_admin(r, lang)


def neg_monitor(r, lang):
    b = BLOCKS[lang]
    u = _site(r, "metrics")
    data = b["str"]("load=0.4") if b["str"] else "load.txt"
    return [b["comment"] + " send the load figures to the monitoring server" if lang != "batch" else "rem send figures",
            b["send"](u, data)]


NEGATIVES = {
    "admin-hta": (neg_admin_hta, ["hta"]), "admin-vba": (neg_admin_vba, ["vba"]),
    "analytics": (neg_analytics, ["javascript"]), "build-script": (neg_build_script, sorted(LANGUAGES)),
    "daemon": (neg_daemon, sorted(LANGUAGES)), "form-handler": (neg_form_handler, ["javascript", "perl", "php", "python", "ruby"]),
    "installer": (neg_installer, sorted(LANGUAGES)), "monitor": (neg_monitor, sorted(LANGUAGES)),
    "protection-note": (neg_protection, sorted(LANGUAGES)), "service-admin": (neg_service_admin, sorted(LANGUAGES)),
}


# Look-alikes written as their owners write them: junk between the lines and an unused base64 import are traits of
# the attacks they resemble (a motd script or a udev rule padded with random names is hiding something), so none
# carries them: with them, the models learnt junk as a trait of honest files too, and judged a page that offers a
# report for download, an event-log query, a tool that reads its own keychain item or an installer that checks
# its download "malicious" for what the generator added, not for what they do. (Written plainly, many are the same
# file, which the dataset keeps once.) The attacks drawn through samples() (keychain-theft) stay padded.
PLAIN_KINDS = set(NEGATIVES) | {"clipboard-tool", "download-page", "event-admin", "keychain-admin", "mac-agent",
                                "own-service", "package-build", "ssh-admin"}


def samples(r, per_cell, table=None):
    """(kind, language, extension, text) of every kind of table (NEGATIVES by default; any table of kind: (make,
    languages), attacks too), in a fixed order."""
    table = NEGATIVES if table is None else table
    out = []
    for kind in sorted(table):
        make, langs = table[kind]
        for lang in langs:
            for _ in range(per_cell):
                text = frame(r, lang, make(r, lang), kind not in PLAIN_KINDS)
                if lang == "vba":  # an admin module has no auto-start entry
                    text = text.replace("Sub AutoOpen()", "Sub Informe()").replace("Sub Document_Open()", "Sub Informe()") \
                        .replace("Sub Workbook_Open()", "Sub Informe()").replace("Sub Auto_Open()", "Sub Informe()")
                out.append((kind, lang, LANGUAGES[lang], text))
    return out


def protection_text_notes(r, count):
    """Ransomware-protection notes and readme files left as plain text."""
    return [protection_note(r) + "\n" for _ in range(count)]
