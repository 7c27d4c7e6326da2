; The Windows installer: a per-user install of orvik-vask.exe, the WebView2
; loader and runtime.zip (found beside the exe), a Start-menu shortcut, and an
; uninstaller registered for the user that never touches the user data folder.
; Built by makensis with the paths and version given as -D definitions.
Unicode true
; A 64-bit stub: a 32-bit one cannot run on 64-bit-only systems (arm64 Windows,
; Wine without 32-bit support).
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define PRODUCT "Orvik Vask"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\app.orvik.vask.test"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "orvik"
VIAddVersionKey /LANG=1033 "LegalCopyright" "orvik"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"

; A running host holds its files open: replacing or removing them half-way would
; leave a broken install, so both wait until the user has quit it.
!macro REFUSE_WHILE_RUNNING
  FindWindow $0 "OrvikVaskHost"
  StrCmp $0 0 +3
    MessageBox MB_OK|MB_ICONEXCLAMATION "Orvik Vask is running. Quit it from its notification-area icon (Quit Orvik Vask), then try again." /SD IDOK
    Abort
!macroend

Function .onInit
  !insertmacro REFUSE_WHILE_RUNNING
FunctionEnd

Function un.onInit
  !insertmacro REFUSE_WHILE_RUNNING
FunctionEnd

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "/oname=orvik-vask.exe" "${EXE}"
  File "/oname=WebView2Loader.dll" "${LOADER}"
  File "/oname=runtime.zip" "${RUNTIME_ZIP}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\orvik-vask.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "orvik"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\orvik-vask.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Only the files this installer put there: the install folder may be one the
; user chose, and the user data (settings, log, unpacked runtime, models) lives
; elsewhere and stays.
Section "Uninstall"
  SetShellVarContext current
  Delete "$INSTDIR\orvik-vask.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\runtime.zip"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
