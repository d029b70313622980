; The Windows installer of the program: per user (no elevation), 64-bit, Unicode.
;
; makensis -DVERSION=1.0.2 -DVERSION_NUMERIC=1.0.2.0 -DIDENTIFIER=<identifier> -DSOURCE=<folder>
;          -DICON=<icon.ico> -DOUTFILE=<setup.exe> quelm-voraridaru.nsi
; SOURCE holds quelm-voraridaru.exe, WebView2Loader.dll and WebView2-LICENSE.txt.
; -DSIGNER=<program> signs the program, the uninstaller and the setup with Authenticode: SIGNER is
; run on each file, which it signs in place, before the file is packed (the setup after it is
; written). A signature added later would not reach the copies the setup carries.
;
; Command line, as the program's updater starts it:
;   /S        silent: no window at all
;   /P        passive: the progress page only, no questions, closes itself when done
;   /R        start the program when done
;   /UPDATE   an update of an installed copy: its folder, shortcuts and choices are kept, and the
;             installer first waits until the running program has ended
;   /ARGS ... the program's own command line for /R, passed on as written: the words after it up
;             to the first unquoted one that starts with a slash
;   /D=<dir>  the folder (NSIS's own switch; last, unquoted)
; Other switches are ignored.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!include LogicLib.nsh
!include FileFunc.nsh

!ifdef SIGNER
  !system '"${SIGNER}" "${SOURCE}/quelm-voraridaru.exe"' = 0
  !uninstfinalize '"${SIGNER}" "%1"' = 0
  !finalize '"${SIGNER}" "%1"' = 0
!endif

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
Var ArgumentsDropped
Var StillRunning

Page directory SkipUnlessInteractive
Page instfiles
UninstPage instfiles

; The parameters, word by word: switches are whole words (case as written), the program's own
; arguments are the words after /ARGS up to the first unquoted word that starts with a slash (the
; updater quotes every argument that holds one), and the words from there on are switches again
; (the installer arguments a deployment adds). A quote preceded by an odd number of backslashes
; is part of an argument.
Function .onInit
  SetShellVarContext current
  !if "${IDENTIFIER}" == ""
    !error "IDENTIFIER must not be empty"
  !endif
  StrCpy $Passive 0
  StrCpy $RunAfter 0
  StrCpy $Update 0
  StrCpy $ProgramArguments ""
  StrCpy $ArgumentsDropped 0
  ${GetParameters} $0
  StrLen $1 $0
  StrCpy $2 0   ; the position
  StrCpy $3 0   ; 1 inside quotes
  StrCpy $5 -1  ; where the current word started
  StrCpy $6 0   ; 0 switches, 1 the program's arguments, 2 switches after them
  StrCpy $7 -1  ; where the program's arguments start
  StrCpy $8 0   ; backslashes just before
  ${Do}
    ${If} $2 < $1
      StrCpy $9 $0 1 $2
    ${Else}
      StrCpy $9 " "  ; the end closes the last word
    ${EndIf}
    StrCpy $4 0
    ${If} $9 == " "
    ${OrIf} $9 == "$\t"
      StrCpy $4 1
    ${EndIf}
    ${If} $3 == 0
    ${AndIf} $4 == 1
      ${If} $5 >= 0
        Call Word
      ${EndIf}
      StrCpy $5 -1
      StrCpy $8 0
    ${Else}
      ${If} $5 < 0
        StrCpy $5 $2
      ${EndIf}
      ${If} $9 == '"'
        IntOp $4 $8 % 2
        ${If} $4 == 0
          IntOp $3 1 - $3
        ${EndIf}
      ${EndIf}
      ${If} $9 == "\"
        IntOp $8 $8 + 1
      ${Else}
        StrCpy $8 0
      ${EndIf}
    ${EndIf}
    IntOp $2 $2 + 1
  ${LoopUntil} $2 > $1
  ${If} $6 == 1
  ${AndIf} $7 < $1
    StrCpy $ProgramArguments $0 "" $7
  ${EndIf}
  ; NSIS keeps at most 1024 characters of its command line: arguments that may have been cut
  ; are not handed on at all.
  ${If} $1 >= 1000
    StrCpy $ProgramArguments ""
    StrCpy $ArgumentsDropped 1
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

; One word of the parameters: $0 from $5 to $2.
Function Word
  IntOp $4 $2 - $5
  StrCpy $4 $0 $4 $5
  ${If} $6 == 1
    StrCpy $9 $4 1
    ${If} $9 != "/"
      Return
    ${EndIf}
    ; The program's arguments end before this word, trailing blanks left out.
    IntOp $9 $5 - $7
    StrCpy $ProgramArguments $0 $9 $7
    ${Do}
      StrCpy $9 $ProgramArguments 1 -1
      ${If} $9 != " "
      ${AndIf} $9 != "$\t"
        ${Break}
      ${EndIf}
      StrCpy $ProgramArguments $ProgramArguments -1
    ${Loop}
    StrCpy $6 2
  ${EndIf}
  ${If} $4 S== "/ARGS"
  ${AndIf} $6 == 0
    StrCpy $6 1
    IntOp $7 $2 + 1
  ${ElseIf} $4 S== "/P"
    StrCpy $Passive 1
  ${ElseIf} $4 S== "/R"
    StrCpy $RunAfter 1
  ${ElseIf} $4 S== "/UPDATE"
    StrCpy $Update 1
  ${EndIf}
FunctionEnd

Function SkipUnlessInteractive
  ${If} $Passive == 1
  ${OrIf} $Update == 1
    Abort
  ${EndIf}
FunctionEnd

; The program replaces itself by starting this installer and ending; its files stay locked until
; it has gone. Waits at most a minute; $StillRunning says whether it is still there.
Function WaitForProgramToEnd
  StrCpy $StillRunning 0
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
      StrCpy $StillRunning 1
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
    ${If} $StillRunning == 1
      ; Nothing is replaced under a running program: it stays as it is.
      DetailPrint "${PRODUCT} is still running; nothing was changed"
      SetErrorLevel 3
      Abort
    ${EndIf}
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

  ${If} $ArgumentsDropped == 1
    DetailPrint "The command line was too long: ${PRODUCT} starts without its arguments"
  ${EndIf}
  ${If} $RunAfter == 1
    Exec '"$INSTDIR\${EXE}" $ProgramArguments'
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext current
  ; A running program keeps its files: nothing is removed until it has ended.
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    ClearErrors
    FileOpen $0 "$INSTDIR\${EXE}" a
    ${If} ${Errors}
      MessageBox MB_OK|MB_ICONEXCLAMATION "Close ${PRODUCT} first, then uninstall it." /SD IDOK
      SetErrorLevel 3
      Abort
    ${EndIf}
    FileClose $0
  ${EndIf}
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
