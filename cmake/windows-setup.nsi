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
; Silent with /S. The uninstaller keeps the settings, register and LOG unless
; their removal is ticked.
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

Page directory
Page instfiles
UninstPage components
UninstPage instfiles

Section "SyncZelcora"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "${STAGE}\synczelcora.exe"
  File "${STAGE}\synczelcora.com"
  ; What is missing is created; nothing the user has is overwritten.
  IfFileExists "$INSTDIR\synczelcora.ini" +2 0
    File "${STAGE}\synczelcora.ini"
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

Section /o "un.Configuração, registro e LOG"
  Delete "$INSTDIR\synczelcora.ini"
  Delete "$INSTDIR\synczelcora.db"
  Delete "$INSTDIR\synczelcora.db-journal"
  Delete "$INSTDIR\synczelcora.db-wal"
  Delete "$INSTDIR\synczelcora.db-shm"
  Delete "$INSTDIR\synczelcora.db.lock"
  Delete "$INSTDIR\synczelcora.lockwait"
  RMDir /r "$INSTDIR\LOG"
SectionEnd

Section "-un.folder"
  ; Only when empty: what the user keeps stays.
  RMDir "$INSTDIR"
SectionEnd
