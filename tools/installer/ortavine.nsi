; The launcher's setup program for Windows, built by scripts/package windows with makensis.
;
; Installs for the current user, without administrator rights, into %LOCALAPPDATA%\Programs\Ortavine.
; The launcher's own update starts it as
;   setup.exe [/P | /S] [/R] [/UPDATE] [/ARGS arg...]
; no mode switch: every page; /P: progress only, no questions; /S: nothing shown; /R: start the
; launcher when done; /UPDATE: update the installed copy where it is; /ARGS: everything after it is
; the launcher's own command line (each argument already quoted for a Windows program), handed to
; the launcher that /R starts exactly as it came. /D=folder (last) installs elsewhere.
;
; Defines, all required (makensis -D...):
;   VERSION       "1.2.3" or "2.0.0-rc.1"      VERSION_QUAD  "1.2.3.0"
;   PAYLOAD_EXE   the launcher program         LOADER_DLL    WebView2Loader.dll
;   LICENSE_FILE  the licence text             ICON_FILE     the program's .ico
;   OUT_FILE      the setup program to write
; and, optional, WIZARD_BITMAP: the 164 x 314 picture beside the welcome and finish pages.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include FileFunc.nsh
!include MUI2.nsh

!define PRODUCT "Ortavine"
!define PUBLISHER "quellmark"
!define IDENTIFIER "net.quellmark.ov"
!define PROGRAM "ortavine.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
; Microsoft's fixed id of the WebView2 Runtime in the Edge updater's client list.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/"
; How long an update waits for the launcher that started it to end, in tenths of a second.
!define WAIT_TENTHS 600

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright 2026 ${PUBLISHER}"

Var Passive
Var Restart
Var Update
Var LaunchArgs
Var Installed

!define MUI_ICON "${ICON_FILE}"
!define MUI_UNICON "${ICON_FILE}"
!define MUI_ABORTWARNING
!ifdef WIZARD_BITMAP
  !define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
  !define MUI_UNWELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
!endif
!define MUI_WELCOMEPAGE_TEXT "Setup will install ${PRODUCT} ${VERSION} for you alone, in your own programs folder: it needs no administrator rights.$\r$\n$\r$\nYour game files and settings stay where they are.$\r$\n$\r$\nClick Next to continue."
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipQuestions
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipQuestions
!insertmacro MUI_PAGE_LICENSE "${LICENSE_FILE}"
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipFolder
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipQuestions
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; The command line as the system holds it. makensis's own $CMDLINE is not used: the stub cuts it at
; the first " /D=" it meets, even one inside a launcher argument after /ARGS.
!macro RawCommandLine out
  System::Call 'kernel32::GetCommandLineW() t .s'
  Pop ${out}
!macroend

; Reads the switches from the command line. Only unquoted words before /ARGS count; a launcher
; argument such as "/S" can't switch the installer's mode, since nothing after /ARGS is read.
Function ReadSwitches
  !insertmacro RawCommandLine $0
  StrLen $1 $0
  StrCpy $2 0 ; position
  ; The program's own path: quoted, or up to the first space.
  StrCpy $3 $0 1 0
  ${If} $3 == '"'
    IntOp $2 $2 + 1
    ${Do}
      ${IfThen} $2 >= $1 ${|} ${ExitDo} ${|}
      StrCpy $3 $0 1 $2
      IntOp $2 $2 + 1
      ${IfThen} $3 == '"' ${|} ${ExitDo} ${|}
    ${Loop}
  ${Else}
    ${Do}
      ${IfThen} $2 >= $1 ${|} ${ExitDo} ${|}
      StrCpy $3 $0 1 $2
      ${IfThen} $3 == ' ' ${|} ${ExitDo} ${|}
      IntOp $2 $2 + 1
    ${Loop}
  ${EndIf}
  ; Word by word: $4 is the word's start, $5 the word.
  ${Do}
    ${Do}
      ${IfThen} $2 >= $1 ${|} ${ExitDo} ${|}
      StrCpy $3 $0 1 $2
      ${If} $3 != ' '
      ${AndIf} $3 != '$\t'
        ${ExitDo}
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
    ${IfThen} $2 >= $1 ${|} ${ExitDo} ${|}
    StrCpy $4 $2
    StrCpy $3 $0 1 $2
    ${If} $3 == '"'
      ; A quoted word is no switch; skip it whole.
      IntOp $2 $2 + 1
      ${Do}
        ${IfThen} $2 >= $1 ${|} ${ExitDo} ${|}
        StrCpy $3 $0 1 $2
        IntOp $2 $2 + 1
        ${IfThen} $3 == '"' ${|} ${ExitDo} ${|}
      ${Loop}
      ${Continue}
    ${EndIf}
    ${Do}
      ${IfThen} $2 >= $1 ${|} ${ExitDo} ${|}
      StrCpy $3 $0 1 $2
      ${If} $3 == ' '
      ${OrIf} $3 == '$\t'
        ${ExitDo}
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
    IntOp $6 $2 - $4
    StrCpy $5 $0 $6 $4
    ${If} $5 S== "/S"
      SetSilent silent
    ${ElseIf} $5 S== "/P"
      StrCpy $Passive 1
    ${ElseIf} $5 S== "/R"
      StrCpy $Restart 1
    ${ElseIf} $5 S== "/UPDATE"
      StrCpy $Update 1
    ${ElseIf} $5 S== "/ARGS"
      ; The rest, untouched, after the one space that separates it.
      IntOp $2 $2 + 1
      StrCpy $LaunchArgs $0 "" $2
      ${ExitDo}
    ${Else}
      StrCpy $3 $5 3
      ${If} $3 S== "/D="
        ; By convention the last switch, and it may hold spaces: the rest of the line.
        StrCpy $INSTDIR $0 "" $4
        StrCpy $INSTDIR $INSTDIR "" 3
        ${ExitDo}
      ${EndIf}
    ${EndIf}
  ${Loop}
FunctionEnd

Function .onInit
  StrCpy $Passive 0
  StrCpy $Restart 0
  StrCpy $Update 0
  StrCpy $LaunchArgs ""
  ; The stub has already read /S and /D= its own way; the switches read here decide.
  SetSilent normal
  StrCpy $INSTDIR "$LOCALAPPDATA\Programs\${PRODUCT}"
  ; A copy installed before is where an install goes unless /D= says otherwise, and always where
  ; an update goes.
  ReadRegStr $Installed HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $Installed != ""
    StrCpy $INSTDIR $Installed
  ${EndIf}
  Call ReadSwitches
  ${If} $Update == 1
  ${AndIf} $Installed != ""
    StrCpy $INSTDIR $Installed
  ${EndIf}
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}

  ${IfNot} ${Silent}
  ${AndIf} $Passive != 1
    Call HasWebView2
    Pop $1
    ${If} $1 != 1
      MessageBox MB_OK|MB_ICONINFORMATION "${PRODUCT} shows its screens with the Microsoft Edge WebView2 Runtime, which this computer does not have yet.$\r$\n$\r$\nSetup will install ${PRODUCT} all the same. Before you start it, install the Evergreen WebView2 Runtime from Microsoft:$\r$\n${WEBVIEW2_PAGE}"
    ${EndIf}
  ${EndIf}
FunctionEnd

; Pushes 1 when a WebView2 Runtime is installed for the machine or for this user, else 0.
Function HasWebView2
  Push $0
  SetRegView 64
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    StrCpy $0 0
  ${Else}
    StrCpy $0 1
  ${EndIf}
  Exch $0
FunctionEnd

; Passive and update runs ask nothing: no welcome, licence or finish page.
Function SkipQuestions
  ${If} $Passive == 1
  ${OrIf} $Update == 1
    Abort
  ${EndIf}
FunctionEnd

Function SkipFolder
  ${If} $Passive == 1
  ${OrIf} $Update == 1
    Abort
  ${EndIf}
FunctionEnd

; The launcher that started an update ends itself right after; until it has, Windows keeps its
; program file locked. Waits for that rather than failing on the locked file.
Function WaitForLauncher
  StrCpy $R0 0
  ${Do}
    ${IfNot} ${FileExists} "$INSTDIR\${PROGRAM}"
      ${ExitDo}
    ${EndIf}
    ClearErrors
    FileOpen $R1 "$INSTDIR\${PROGRAM}" a
    ${IfNot} ${Errors}
      FileClose $R1
      ${ExitDo}
    ${EndIf}
    ${If} $R0 == 0
      DetailPrint "Waiting for ${PRODUCT} to end..."
    ${EndIf}
    IntOp $R0 $R0 + 1
    ${If} $R0 >= ${WAIT_TENTHS}
      ${If} ${Silent}
      ${OrIf} $Passive == 1
        DetailPrint "${PRODUCT} is still running; setup can't replace it."
        SetErrorLevel 2
        Quit
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is still running. Close it, then choose Retry." IDRETRY +3
      SetErrorLevel 2
      Quit
      StrCpy $R0 0
    ${EndIf}
    Sleep 100
  ${Loop}
FunctionEnd

Section "${PRODUCT}"
  SetOutPath "$INSTDIR"
  Call WaitForLauncher
  SetOverwrite on
  File "/oname=${PROGRAM}" "${PAYLOAD_EXE}"
  File "/oname=WebView2Loader.dll" "${LOADER_DLL}"
  File "/oname=LICENSE.txt" "${LICENSE_FILE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  ; A first install makes the shortcut; an update leaves the player's Start menu as it is.
  ${If} $Update != 1
    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0
  ${EndIf}

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${PROGRAM}",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ${If} $Passive == 1
    Call HasWebView2
    Pop $1
    ${If} $1 != 1
      DetailPrint "${PRODUCT} needs the Microsoft Edge WebView2 Runtime: ${WEBVIEW2_PAGE}"
    ${EndIf}
  ${EndIf}
SectionEnd

Function .onInstSuccess
  ${If} $Restart == 1
    Exec '"$INSTDIR\${PROGRAM}" $LaunchArgs'
  ${EndIf}
FunctionEnd

; Removes what setup made, one by one; the folder goes only when nothing else is left in it. The
; player's game cache and settings (%APPDATA%\net.quellmark.ov) are the player's and stay.
Section "Uninstall"
  Delete "$INSTDIR\${PROGRAM}"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
