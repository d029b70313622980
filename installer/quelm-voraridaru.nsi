; The Windows installer of the program: per user (no elevation), 64-bit, Unicode.
;
; makensis -DVERSION=1.0.2 -DVERSION_NUMERIC=1.0.2.0 -DIDENTIFIER=<identifier> -DSOURCE=<folder>
;          -DICON=<icon.ico> -DOUTFILE=<setup.exe> quelm-voraridaru.nsi
; SOURCE holds quelm-voraridaru.exe, WebView2Loader.dll and WebView2-LICENSE.txt.
;
; Command line, as the program's updater starts it:
;   /S        silent: no window at all
;   /P        passive: the progress page only, no questions, closes itself when done
;   /R        start the program when done
;   /UPDATE   an update of an installed copy: its folder, shortcuts and choices are kept, and the
;             installer first waits until the running program has ended
;   /ARGS ... everything after it is the program's own command line for /R, passed on as written
;   /D=<dir>  the folder (NSIS's own switch; last, unquoted)
; Other switches are ignored.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh

!define PRODUCT "QUELM Voraridaru"
!define PUBLISHER "QUELM"
!define EXE "quelm-voraridaru.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
; The Evergreen WebView2 Runtime registers its version here (per machine, or per user).
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION_NUMERIC}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

Var Passive
Var RunAfter
Var Update
Var ProgramArguments

Page directory SkipUnlessInteractive
Page instfiles
UninstPage instfiles

; The switches, from the parameters as given (NSIS has taken /D= off the end already).
Function .onInit
  SetShellVarContext current
  ${GetParameters} $0
  StrCpy $Passive 0
  StrCpy $RunAfter 0
  StrCpy $Update 0
  StrCpy $ProgramArguments ""
  ; Everything after /ARGS belongs to the program; only what comes before it holds switches.
  ${WordFind} "$0" "/ARGS" "E+1{" $1
  ${If} ${Errors}
    StrCpy $1 $0
  ${Else}
    ${WordFind} "$0" "/ARGS" "+1}" $ProgramArguments
    ${If} $ProgramArguments == $0
      StrCpy $ProgramArguments ""  ; /ARGS was the last word
    ${EndIf}
    ; Keep the arguments exactly, without the one space that separates them from /ARGS, and
    ; without a trailing /D=, which is NSIS's (the program's own arguments never hold an unquoted
    ; slash: the updater quotes every argument that has one).
    StrCpy $2 $ProgramArguments 1
    ${If} $2 == " "
      StrCpy $ProgramArguments $ProgramArguments "" 1
    ${EndIf}
    ${WordFind} "$ProgramArguments" " /D=" "E-1{" $2
    ${IfNot} ${Errors}
      StrCpy $ProgramArguments $2
    ${EndIf}
  ${EndIf}
  ClearErrors
  ${GetOptions} " $1" "/P" $2
  ${IfNot} ${Errors}
    StrCpy $Passive 1
  ${EndIf}
  ClearErrors
  ${GetOptions} " $1" "/R" $2
  ${IfNot} ${Errors}
    StrCpy $RunAfter 1
  ${EndIf}
  ClearErrors
  ${GetOptions} " $1" "/UPDATE" $2
  ${IfNot} ${Errors}
    StrCpy $Update 1
  ${EndIf}
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
  ; An update goes where the installed copy is, unless /D= names a folder.
  ReadRegStr $2 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $2 != ""
  ${AndIf} $INSTDIR == "$LOCALAPPDATA\Programs\${PRODUCT}"
    StrCpy $INSTDIR $2
  ${EndIf}
FunctionEnd

Function SkipUnlessInteractive
  ${If} $Passive == 1
  ${OrIf} $Update == 1
    Abort
  ${EndIf}
FunctionEnd

; The program replaces itself by starting this installer and ending; its files stay locked until
; it has gone. Waits at most a minute.
Function WaitForProgramToEnd
  StrCpy $3 0
  ${DoWhile} ${FileExists} "$INSTDIR\${EXE}"
    ClearErrors
    FileOpen $4 "$INSTDIR\${EXE}" a
    ${IfNot} ${Errors}
      FileClose $4
      ${Break}
    ${EndIf}
    IntOp $3 $3 + 1
    ${If} $3 > 240
      ${Break}
    ${EndIf}
    Sleep 250
  ${Loop}
FunctionEnd

Function CheckWebView2Runtime
  ReadRegStr $5 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $5 == ""
  ${OrIf} $5 == "0.0.0.0"
    ReadRegStr $5 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $5 == ""
  ${OrIf} $5 == "0.0.0.0"
    StrCpy $6 "${PRODUCT} needs the Microsoft Edge WebView2 Runtime, which this computer does not have. Install the Evergreen WebView2 Runtime from https://developer.microsoft.com/microsoft-edge/webview2/ and start ${PRODUCT} again."
    DetailPrint "$6"
    ${If} $Passive == 0
    ${AndIf} $Update == 0
      MessageBox MB_OK|MB_ICONINFORMATION "$6" /SD IDOK
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Install"
  ${If} $Update == 1
    DetailPrint "Waiting for ${PRODUCT} to end"
    Call WaitForProgramToEnd
  ${EndIf}
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "${SOURCE}\${EXE}"
  File "${SOURCE}\WebView2Loader.dll"
  File "${SOURCE}\WebView2-LICENSE.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; An update keeps the shortcuts as the user left them.
  ${If} $Update == 0
    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}"
  ${EndIf}

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call CheckWebView2Runtime

  ${If} $RunAfter == 1
    Exec '"$INSTDIR\${EXE}" $ProgramArguments'
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Uninstall"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\WebView2-LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; The program's own data: the web view's profile and the update record.
  RMDir /r "$LOCALAPPDATA\${IDENTIFIER}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
