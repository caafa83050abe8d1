; Pennark-setup.exe: installs 墨舟 for the current user, without elevation.
;
;   makensis -INPUTCHARSET UTF8 -DVERSION=x.y.z -DDIST=folder -DICON=file.ico -DOUTFILE=Pennark-setup.exe installer.nsi
;
; Flags, as the program's updater passes them:
;   /S        silent
;   /UPDATE   replace the program over a running one: wait for it to exit first
;   /R        start the program again when done
; The uninstaller keeps the user's library and settings unless asked: in its
; dialog by a question that defaults to keeping them, when silent by /DELETEDATA.

; The program is x86-64 only; so is its installer (no 32-bit layer needed).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define PRODUCT "墨舟"
!define IDENTIFIER "com.pennark.desktop"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
; Held by the running program; see the WebView2 backend.
!define RUNNING_MUTEX "Local\${IDENTIFIER}.running"
; "Open with" for these types, never their default program.
!define PROGID "Pennark.Document"
!define CLASSES "Software\Classes"
!define CAPABILITIES "Software\Pennark\Capabilities"
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://go.microsoft.com/fwlink/p/?LinkId=2124703"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Pennark"
BrandingText "Pennark ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "Pennark"
VIAddVersionKey /LANG=2052 "FileDescription" "${PRODUCT} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "Pennark"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\pennark.exe"
!define MUI_FINISHPAGE_RUN_TEXT "打开${PRODUCT}"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

Var Update
Var Restart

Function .onInit
  SetShellVarContext current
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/UPDATE" $1
  ${IfNot} ${Errors}
    StrCpy $Update 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/R" $1
  ${IfNot} ${Errors}
    StrCpy $Restart 1
  ${EndIf}
FunctionEnd

; Waits up to 30 s for the running program to let go of its mutex.
Function WaitForProgramExit
  StrCpy $2 0
  ${Do}
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MUTEX}") p .r1'
    ${If} $1 == 0
      Return
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r1)'
    IntOp $2 $2 + 1
    ${If} $2 > 300
      Return
    ${EndIf}
    Sleep 100
  ${Loop}
FunctionEnd

!macro OpenWith EXT
  WriteRegStr HKCU "${CLASSES}\${EXT}\OpenWithProgids" "${PROGID}" ""
  WriteRegStr HKCU "${CLASSES}\Applications\pennark.exe\SupportedTypes" "${EXT}" ""
  WriteRegStr HKCU "${CAPABILITIES}\FileAssociations" "${EXT}" "${PROGID}"
!macroend

!macro NoOpenWith EXT
  DeleteRegValue HKCU "${CLASSES}\${EXT}\OpenWithProgids" "${PROGID}"
  DeleteRegKey /ifempty HKCU "${CLASSES}\${EXT}\OpenWithProgids"
  DeleteRegKey /ifempty HKCU "${CLASSES}\${EXT}"
!macroend

; The program opens each file it is given (a running one takes them over);
; the user's default programs stay as they are.
Function RegisterFileTypes
  WriteRegStr HKCU "${CLASSES}\${PROGID}" "" "${PRODUCT}文档"
  WriteRegStr HKCU "${CLASSES}\${PROGID}\DefaultIcon" "" '"$INSTDIR\pennark.exe",0'
  WriteRegStr HKCU "${CLASSES}\${PROGID}\shell\open\command" "" '"$INSTDIR\pennark.exe" "%1"'
  WriteRegStr HKCU "${CLASSES}\Applications\pennark.exe" "FriendlyAppName" "${PRODUCT}"
  WriteRegStr HKCU "${CLASSES}\Applications\pennark.exe\shell\open\command" "" '"$INSTDIR\pennark.exe" "%1"'
  WriteRegStr HKCU "${CAPABILITIES}" "ApplicationName" "${PRODUCT}"
  WriteRegStr HKCU "${CAPABILITIES}" "ApplicationDescription" "阅读 PDF 和图片，并在上面手写"
  !insertmacro OpenWith ".pdf"
  !insertmacro OpenWith ".png"
  !insertmacro OpenWith ".jpg"
  !insertmacro OpenWith ".jpeg"
  !insertmacro OpenWith ".webp"
  WriteRegStr HKCU "Software\RegisteredApplications" "Pennark" "${CAPABILITIES}"
  ; SHCNE_ASSOCCHANGED: Explorer reads the associations again.
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
FunctionEnd

Function un.UnregisterFileTypes
  !insertmacro NoOpenWith ".pdf"
  !insertmacro NoOpenWith ".png"
  !insertmacro NoOpenWith ".jpg"
  !insertmacro NoOpenWith ".jpeg"
  !insertmacro NoOpenWith ".webp"
  DeleteRegKey HKCU "${CLASSES}\${PROGID}"
  DeleteRegKey HKCU "${CLASSES}\Applications\pennark.exe"
  DeleteRegValue HKCU "Software\RegisteredApplications" "Pennark"
  DeleteRegKey HKCU "Software\Pennark"
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
FunctionEnd

; The runtime is installed per machine or per user; "pv" is its version.
Function CheckWebView2
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKLM "SOFTWARE\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    DetailPrint "没有找到 Microsoft Edge WebView2 运行时，请从 ${WEBVIEW2_DOWNLOAD} 安装"
    ${IfNot} ${Silent}
      MessageBox MB_YESNO|MB_ICONEXCLAMATION "${PRODUCT}需要 Microsoft Edge WebView2 运行时，这台电脑上还没有安装。$\n$\n没有它${PRODUCT}打不开。现在打开它的下载页面吗？$\n${WEBVIEW2_DOWNLOAD}" IDNO +2
      ExecShell "open" "${WEBVIEW2_DOWNLOAD}"
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Install"
  ${If} $Update == 1
    DetailPrint "等待${PRODUCT}退出……"
    Call WaitForProgramExit
  ${EndIf}

  SetOutPath "$INSTDIR"
  ; A program that is still closing keeps its file locked for a moment.
  SetOverwrite try
  StrCpy $3 0
  retry:
  ClearErrors
  File "${DIST}\pennark.exe"
  ${If} ${Errors}
    IntOp $3 $3 + 1
    ${If} $3 < 50
      Sleep 200
      Goto retry
    ${EndIf}
    ${IfNot} ${Silent}
      MessageBox MB_ICONSTOP "无法替换 $INSTDIR\pennark.exe：${PRODUCT}可能还开着。请关闭它后再运行安装程序。"
    ${EndIf}
    SetErrorLevel 2
    Quit
  ${EndIf}
  SetOverwrite on
  File "${DIST}\WebView2Loader.dll"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\pennark.exe" "" "$INSTDIR\pennark.exe" 0
  Call RegisterFileTypes

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Pennark"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\pennark.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call CheckWebView2

  ${If} $Restart == 1
    Exec '"$INSTDIR\pennark.exe"'
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Uninstall"
  Delete "$INSTDIR\pennark.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Call un.UnregisterFileTypes

  ; The library (web storage, installed UI updates) lives in the roaming
  ; data folder, downloads in the local one; both stay unless asked.
  StrCpy $0 0
  ${If} ${Silent}
    ${GetParameters} $1
    ClearErrors
    ${GetOptions} $1 "/DELETEDATA" $2
    ${IfNot} ${Errors}
      StrCpy $0 1
    ${EndIf}
  ${Else}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "同时删除${PRODUCT}的书库、笔迹和设置吗？$\n$\n选“否”会保留它们，以后重新安装还能接着用。" IDNO +2
    StrCpy $0 1
  ${EndIf}
  ${If} $0 == 1
    RMDir /r "$APPDATA\${IDENTIFIER}"
    RMDir /r "$LOCALAPPDATA\${IDENTIFIER}"
  ${EndIf}
SectionEnd
