; The Windows installer: a per-user install of orvik-vask.exe, the WebView2
; loader and runtime.zip (found beside the exe), a Start-menu shortcut, and an
; uninstaller registered for the user that never touches the user data folder.
; Built by makensis with the paths and version given as -D definitions; with
; SIGN (the signing script) the uninstaller and the installer are signed as
; they are written.
;
; Exit codes besides NSIS's own: 3 the WebView2 runtime is missing (refused
; when setup runs with its window), 4 Windows is older than Windows 10, 5 a
; running Orvik Vask was not closed.
Unicode true
; A 64-bit stub: a 32-bit one cannot run on 64-bit-only systems (arm64 Windows,
; Wine without 32-bit support).
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include FileFunc.nsh
!include WinVer.nsh

!define PRODUCT "Orvik Vask"
; The program's AppUserModelID and single-instance name.
!define APP_ID "app.orvik.vask.test"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"
!define HOST_WINDOW_CLASS "OrvikVaskHost"
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_URL "https://developer.microsoft.com/microsoft-edge/webview2/"

!ifdef SIGN
  !finalize '"${SIGN}" "%1"'
  !uninstfinalize '"${SIGN}" "%1"'
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An upgrade goes where the first install went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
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
; leave a broken install. Setup and the uninstaller offer to close it, at start
; and again right before they touch its files; the program given on the stack
; asks it to quit through its own channel (`--quit`: its server is stopped the
; normal way, and the call returns once the host has ended, or fails after a
; bounded wait).
!macro ASK_HOST_TO_QUIT UN
Function ${UN}AskHostToQuit
  Exch $R0
  Push $0
  FindWindow $0 "${HOST_WINDOW_CLASS}"
  StrCmp $0 0 done
  MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is running. Select OK to close it and continue." /SD IDOK IDOK close
  SetErrorLevel 5
  Abort
close:
  ClearErrors
  ExecWait '"$R0" --quit' $0
  IfErrors failed
  StrCmp $0 0 0 failed
  FindWindow $0 "${HOST_WINDOW_CLASS}"
  StrCmp $0 0 done
failed:
  MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} did not quit. Quit it from its notification-area icon, then try again." /SD IDOK
  SetErrorLevel 5
  Abort
done:
  Pop $0
  Pop $R0
FunctionEnd
!macroend
!insertmacro ASK_HOST_TO_QUIT ""
!insertmacro ASK_HOST_TO_QUIT "un."

; Setup asks with the program it carries: it knows `--quit` whatever copy runs.
Function CloseRunningHost
  FindWindow $0 "${HOST_WINDOW_CLASS}"
  StrCmp $0 0 done
  InitPluginsDir
  File "/oname=$PLUGINSDIR\orvik-vask.exe" "${EXE}"
  Push "$PLUGINSDIR\orvik-vask.exe"
  Call AskHostToQuit
done:
FunctionEnd

Function un.CloseRunningHost
  Push "$INSTDIR\orvik-vask.exe"
  Call un.AskHostToQuit
FunctionEnd

; The program needs Windows 10 or later and draws its window with the WebView2
; runtime. Without the runtime, setup run by a user refuses and says where to
; get it; a silent install goes on (an administrator may deploy the runtime
; separately, and the program itself says what is missing when it starts).
Function CheckSystem
  ${IfNot} ${AtLeastWin10}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} needs Windows 10 or later." /SD IDOK
    SetErrorLevel 4
    Quit
  ${EndIf}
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
  ${AndIfNot} ${Silent}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} needs the Microsoft Edge WebView2 Runtime, which is not installed on this PC. Install the Evergreen WebView2 Runtime from ${WEBVIEW2_URL} (or let Windows Update install it), then run setup again."
    SetErrorLevel 3
    Quit
  ${EndIf}
FunctionEnd

; Gives the shortcut at $0 the program's AppUserModelID (PKEY_AppUserModel_ID),
; so a pinned shortcut and the running window share one taskbar button.
!define CLSID_ShellLink "{00021401-0000-0000-C000-000000000046}"
!define IID_IShellLinkW "{000214F9-0000-0000-C000-000000000046}"
!define IID_IPersistFile "{0000010b-0000-0000-C000-000000000046}"
!define IID_IPropertyStore "{886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}"
!define FMTID_AppUserModel "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}"
Function SetShortcutAppId
  System::Call 'ole32::CoCreateInstance(g "${CLSID_ShellLink}", p 0, i 1, g "${IID_IShellLinkW}", *p .r1) i .r9'
  IntCmp $9 0 0 failed failed
  System::Call '$1->0(g "${IID_IPersistFile}", *p .r2) i .r9'
  IntCmp $9 0 0 release_link release_link
  ; IPersistFile::Load, read and write
  System::Call '$2->5(w r0, i 2) i .r9'
  IntCmp $9 0 0 release_file release_file
  System::Call '$1->0(g "${IID_IPropertyStore}", *p .r3) i .r9'
  IntCmp $9 0 0 release_file release_file
  ; PROPERTYKEY {fmtid, 5}; PROPVARIANT {VT_LPWSTR, the id}
  System::Call '*(&g16 "${FMTID_AppUserModel}", i 5) p .r4'
  System::Call '*(&i2 31, &i2 0, &i2 0, &i2 0, w "${APP_ID}", p 0) p .r5'
  ; IPropertyStore::SetValue, then Commit; IPersistFile::Save to the same file
  System::Call '$3->6(p r4, p r5) i .r9'
  IntCmp $9 0 0 free free
  System::Call '$3->7() i .r9'
  IntCmp $9 0 0 free free
  System::Call '$2->6(p 0, i 1) i .r9'
free:
  System::Free $4
  System::Free $5
  System::Call '$3->2()'
release_file:
  System::Call '$2->2()'
release_link:
  System::Call '$1->2()'
failed:
  IntCmp $9 0 +2
    DetailPrint "The shortcut's AppUserModelID could not be set (error $9)."
FunctionEnd

Function .onInit
  Call CheckSystem
  Call CloseRunningHost
FunctionEnd

Function un.onInit
  Call un.CloseRunningHost
FunctionEnd

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetShellVarContext current
  ; It may have been started while the pages were shown.
  Call CloseRunningHost
  SetOutPath "$INSTDIR"
  File "/oname=orvik-vask.exe" "${EXE}"
  File "/oname=WebView2Loader.dll" "${LOADER}"
  File "/oname=runtime.zip" "${RUNTIME_ZIP}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\orvik-vask.exe"
  StrCpy $0 "$SMPROGRAMS\${PRODUCT}.lnk"
  Call SetShortcutAppId
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "orvik"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\orvik-vask.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "https://orvik-vask.example/"
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Only the files this installer put there: the install folder may be one the
; user chose, and the user data (settings, log, unpacked runtime, models) lives
; elsewhere and stays.
Section "Uninstall"
  SetShellVarContext current
  Call un.CloseRunningHost
  Delete "$INSTDIR\orvik-vask.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\runtime.zip"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
