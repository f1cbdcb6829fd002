; The Windows installer: both programs, a Start-menu entry, the shell server
; registered, and Explorer's part: the TVK file type with its description and
; icon, the verbs "Compress with wxTarvik" on JPEG files and "Restore with
; wxTarvik" on TVK files (restore is a TVK file's default), which hand the
; selection to the shell server through its drop target, and the thumbnail
; handler for TVK files. The uninstaller removes all of it.
;   makensis -DVERSION=<the project's version, CMakeLists.txt> -DBINDIR=<folder with the programs and the thumbnail handler> -DOUTFILE=<installer> tarvik.nsi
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
; The shell server's class (the program's own) and the thumbnail handler's.
!define SERVER_CLSID "{6F1C2A7E-3B5D-4E8A-9C41-2D7B5E0A9F13}"
!define THUMBNAIL_CLSID "{98E45D16-3220-4E8E-8FA0-95551EEBAA8D}"
; The shell's key for a type's thumbnail handler (IThumbnailProvider).
!define THUMBNAIL_SHELLEX "ShellEx\{e357fccd-a995-4576-b01f-234630154e96}"
!define PROGID "Tarvik.TVKFile"
; The verbs' keys. Explorer creates the class under DropTarget and drops the
; whole selection on it, however many files ("Player").
!define COMPRESS_VERB "Tarvik.Compress"
!define RESTORE_VERB "restore"
; Tells Explorer that file types changed, so that it reads them again.
!macro AssociationsChanged
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
!macroend

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

!macro CompressVerb EXT
  WriteRegStr HKCR "SystemFileAssociations\${EXT}\shell\${COMPRESS_VERB}" "" "Compress with wxTarvik"
  WriteRegStr HKCR "SystemFileAssociations\${EXT}\shell\${COMPRESS_VERB}" "MultiSelectModel" "Player"
  WriteRegStr HKCR "SystemFileAssociations\${EXT}\shell\${COMPRESS_VERB}\DropTarget" "CLSID" "${SERVER_CLSID}"
!macroend

!macro RemoveCompressVerb EXT
  DeleteRegKey HKCR "SystemFileAssociations\${EXT}\shell\${COMPRESS_VERB}"
  DeleteRegKey /ifempty HKCR "SystemFileAssociations\${EXT}\shell"
  DeleteRegKey /ifempty HKCR "SystemFileAssociations\${EXT}"
!macroend

Section "Install"
  SetRegView 64
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${BINDIR}\wxTarvik.exe"
  File "${BINDIR}\tarvik.exe"
  File "${BINDIR}\tarvik_thumbnail.dll"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateDirectory "$SMPROGRAMS\Tarvik"
  CreateShortcut "$SMPROGRAMS\Tarvik\wxTarvik.lnk" "$INSTDIR\wxTarvik.exe"
  ; The shell server's class key, written by the program itself.
  ExecWait '"$INSTDIR\wxTarvik.exe" -regserver'

  ; The TVK file type: description, icon, default verb, thumbnails.
  WriteRegStr HKCR ".tvk" "" "${PROGID}"
  WriteRegStr HKCR ".tvk" "Content Type" "image/x-tvk"
  WriteRegStr HKCR ".tvk" "PerceivedType" "image"
  WriteRegStr HKCR ".tvk\${THUMBNAIL_SHELLEX}" "" "${THUMBNAIL_CLSID}"
  WriteRegStr HKCR "${PROGID}" "" "Tarvik compressed JPEG"
  WriteRegStr HKCR "${PROGID}\DefaultIcon" "" '"$INSTDIR\wxTarvik.exe",0'
  WriteRegStr HKCR "${PROGID}\shell" "" "${RESTORE_VERB}"
  WriteRegStr HKCR "${PROGID}\shell\${RESTORE_VERB}" "" "Restore with wxTarvik"
  WriteRegStr HKCR "${PROGID}\shell\${RESTORE_VERB}" "MultiSelectModel" "Player"
  WriteRegStr HKCR "${PROGID}\shell\${RESTORE_VERB}\DropTarget" "CLSID" "${SERVER_CLSID}"
  ; The thumbnail handler, in process.
  WriteRegStr HKCR "CLSID\${THUMBNAIL_CLSID}" "" "wxTarvik thumbnails of TVK files"
  WriteRegStr HKCR "CLSID\${THUMBNAIL_CLSID}\InprocServer32" "" "$INSTDIR\tarvik_thumbnail.dll"
  WriteRegStr HKCR "CLSID\${THUMBNAIL_CLSID}\InprocServer32" "ThreadingModel" "Apartment"
  ; A verb on JPEG files beside their own ones: their association stays as it was.
  !insertmacro CompressVerb ".jpg"
  !insertmacro CompressVerb ".jpeg"
  !insertmacro AssociationsChanged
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
  !insertmacro RemoveCompressVerb ".jpg"
  !insertmacro RemoveCompressVerb ".jpeg"
  DeleteRegKey HKCR "CLSID\${THUMBNAIL_CLSID}"
  DeleteRegKey HKCR "${PROGID}"
  DeleteRegKey HKCR ".tvk\${THUMBNAIL_SHELLEX}"
  DeleteRegKey /ifempty HKCR ".tvk\ShellEx"
  ; The extension's key goes if it still names this program's type.
  ReadRegStr $0 HKCR ".tvk" ""
  StrCmp $0 "${PROGID}" 0 +2
    DeleteRegKey HKCR ".tvk"
  !insertmacro AssociationsChanged
  Delete "$INSTDIR\wxTarvik.exe"
  Delete "$INSTDIR\tarvik.exe"
  ; Explorer may still hold the thumbnail handler: then it goes at the next start.
  Delete /REBOOTOK "$INSTDIR\tarvik_thumbnail.dll"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Tarvik\wxTarvik.lnk"
  RMDir "$SMPROGRAMS\Tarvik"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
