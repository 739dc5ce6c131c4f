; The Windows setup program, built by scripts/package --windows:
;   makensis -DVERSION=<x.y.z> -DSTAGE=<folder> -DOUTFILE=<setup.exe> windows-setup.nsi
; STAGE holds synczelcora.exe (the window program, GUI subsystem: the Start
; menu entry and the start at login run it, and no console opens),
; synczelcora.com (the same program for the console: "synczelcora --once"
; in a shell in the folder runs it, the shell waits and sees its exit status)
; and the first-run defaults made at package time (synczelcora.ini pointing
; at synczelcora.db beside the program, and that empty register).
;
; A per-user install: the program writes its settings, register and LOG
; beside itself, so its folder must be the user's; no administrator rights.
; The pages speak Brazilian Portuguese; the last one offers to open the
; program. Silent with /S; /URL=<address> puts the portal's address into a
; settings file this install creates (one the user already has is never
; changed), so a technician can deploy many machines with one command.
; The uninstaller keeps the settings, the list of delivered documents and the
; LOG unless their removal is ticked (silently: /REMOVERDADOS); then
; everything the program wrote beside itself goes, and the folder with it.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define PRODUCT "SyncZelcora"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\SyncZelcora"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "Sync - Zelcora"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "Sync - Zelcora setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "Zelcora"
VIAddVersionKey "LegalCopyright" "Zelcora"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "Sections.nsh"

!define MUI_ICON "${STAGE}\setup.ico"
!define MUI_UNICON "${STAGE}\setup.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\synczelcora.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Abrir o SyncZelcora agora"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "PortugueseBR"

Var PortalUrl

; /URL=<address>: the portal's base address, as the window takes it: blanks
; around it trimmed, a missing final "/" added; one that does not start with
; http:// or https:// stops the setup before anything is installed.
Function .onInit
  StrCpy $PortalUrl ""
  ; Found by hand: FileFunc's GetOptions ends a value at its next "/", which
  ; an address is full of. The value runs to the next " /" or the end.
  ${GetParameters} $R0
  StrLen $R3 $R0
  StrCpy $R4 0
  find_option:
    IntCmp $R4 $R3 done 0 done
    StrCpy $R2 $R0 5 $R4
    StrCmp $R2 "/URL=" found_option
    IntOp $R4 $R4 + 1
    Goto find_option
  found_option:
  IntOp $R4 $R4 + 5
  StrCpy $R1 $R0 "" $R4
  StrCpy $R4 0
  find_end:
    StrCpy $R2 $R1 2 $R4
    StrCmp $R2 "" found_end
    StrCmp $R2 " /" 0 +3
      StrCpy $R1 $R1 $R4
      Goto found_end
    IntOp $R4 $R4 + 1
    Goto find_end
  found_end:
  ; trim blanks and quotes
  trim_left:
    StrCpy $R2 $R1 1
    StrCmp $R2 " " 0 +3
      StrCpy $R1 $R1 "" 1
      Goto trim_left
    StrCmp $R2 '"' 0 trim_right
      StrCpy $R1 $R1 "" 1
      Goto trim_left
  trim_right:
    StrCpy $R2 $R1 1 -1
    StrCmp $R2 " " +2 0
    StrCmp $R2 '"' 0 trimmed
      StrCpy $R1 $R1 -1
      Goto trim_right
  trimmed:
  StrCpy $R2 $R1 7
  StrCmp $R2 "http://" scheme_ok 0
  StrCpy $R2 $R1 8
  StrCmp $R2 "https://" scheme_ok 0
    MessageBox MB_ICONSTOP "Endereço do portal inválido em /URL=: $R1$\r$\nO endereço tem de começar com http:// ou https://." /SD IDOK
    SetErrorLevel 2
    Quit
  scheme_ok:
  StrCpy $R2 $R1 1 -1
  StrCmp $R2 "/" +2 0
    StrCpy $R1 "$R1/"
  StrCpy $PortalUrl $R1
  done:
FunctionEnd


Section "SyncZelcora"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "${STAGE}\synczelcora.exe"
  File "${STAGE}\synczelcora.com"
  ; What is missing is created; nothing the user has is overwritten.
  IfFileExists "$INSTDIR\synczelcora.ini" settings_kept 0
    File "${STAGE}\synczelcora.ini"
    ; The file made at package time holds ASCII only, so the profile
    ; functions rewrite it without changing any other byte.
    StrCmp $PortalUrl "" settings_kept 0
      WriteINIStr "$INSTDIR\synczelcora.ini" "WEBSERVICE" "Url" $PortalUrl
      DetailPrint "Endereço do portal: $PortalUrl"
  settings_kept:
  IfFileExists "$INSTDIR\synczelcora.db" +2 0
    File "${STAGE}\synczelcora.db"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Sync - Zelcora.lnk" "$INSTDIR\synczelcora.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Sync - Zelcora"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Zelcora"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\synczelcora.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "un.SyncZelcora"
  SectionIn RO
  SetShellVarContext current
  Delete "$INSTDIR\synczelcora.exe"
  Delete "$INSTDIR\synczelcora.com"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\${PRODUCT}\Sync - Zelcora.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  ; The start at login would point at a program that is gone.
  Delete "$SMSTARTUP\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.Configurações, lista de documentos enviados e LOG" SecDados
  ; What the program writes beside itself, by name: the folder may hold
  ; files of the user's own, which stay (and keep the folder).
  Delete "$INSTDIR\synczelcora.ini"
  Delete "$INSTDIR\synczelcora.ini.*"
  Delete "$INSTDIR\synczelcora.db"
  Delete "$INSTDIR\synczelcora.db-journal"
  Delete "$INSTDIR\synczelcora.db-wal"
  Delete "$INSTDIR\synczelcora.db-shm"
  Delete "$INSTDIR\synczelcora.db.lock"
  Delete "$INSTDIR\*.lock"
  Delete "$INSTDIR\synczelcora.cache"
  Delete "$INSTDIR\synczelcora.cache.*"
  Delete "$INSTDIR\synczelcora.lockwait"
  RMDir /r "$INSTDIR\LOG"
SectionEnd

Section "-un.folder"
  ; Only when empty: what the user keeps stays.
  RMDir "$INSTDIR"
SectionEnd

Function un.onInit
  ${un.GetParameters} $R0
  ClearErrors
  ${un.GetOptions} $R0 "/REMOVERDADOS" $R1
  IfErrors keep_data
    !insertmacro SelectSection ${SecDados}
  keep_data:
FunctionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecDados} "Apaga também as configurações (synczelcora.ini), a lista de documentos enviados (synczelcora.db) e a pasta LOG. Sem esta opção, eles ficam para uma nova instalação."
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
