; The Windows installer: both programs, a Start-menu entry, the shell server
; registered; the uninstaller removes all of it.
;   makensis -DVERSION=<the project's version, CMakeLists.txt> -DBINDIR=<folder with the two programs> -DOUTFILE=<installer> tarvik.nsi
; A 64-bit installer for 64-bit programs (it also runs where no 32-bit layer is).
Target amd64-unicode
!include "x64.nsh"

Name "wxTarvik ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tarvik"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvik"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetRegView 64
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${BINDIR}\wxTarvik.exe"
  File "${BINDIR}\tarvik.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateDirectory "$SMPROGRAMS\Tarvik"
  CreateShortcut "$SMPROGRAMS\Tarvik\wxTarvik.lnk" "$INSTDIR\wxTarvik.exe"
  ; The shell server's class key, written by the program itself.
  ExecWait '"$INSTDIR\wxTarvik.exe" -regserver'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "wxTarvik"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\wxTarvik.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetRegView 64
  SetShellVarContext all
  ExecWait '"$INSTDIR\wxTarvik.exe" -unregserver'
  Delete "$INSTDIR\wxTarvik.exe"
  Delete "$INSTDIR\tarvik.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Tarvik\wxTarvik.lnk"
  RMDir "$SMPROGRAMS\Tarvik"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
