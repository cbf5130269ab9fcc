// The helper functions every generated script starts with: the function
// libraries manifests from the bucket ecosystem call, each a fixed text.
// The whole script travels as one command-line argument, so the texts are
// kept terse; they must run under Windows PowerShell 5.1 (no ??, no ternary,
// no &&). Relative paths are resolved against PowerShell's location (which
// the script moves to $dir), never the process's, before .NET sees them.
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/internal/scripthost/scripthost.hpp"
#include "core/platform/platform.hpp"

namespace zarn::scripthost {

namespace {

// Publish-EnvVar, Get-EnvVar, Set-EnvVar, Split-PathLikeEnvVar, Add-Path,
// Remove-Path. The stored variable lives in the registry; the process's
// variable of the same name is kept in step.
constexpr std::string_view kEnvLib = R"ps(function Publish-EnvVar {
  if (-not ('Win32.ZarnEnv' -as [Type])) { Add-Type -Namespace Win32 -Name ZarnEnv -MemberDefinition '[DllImport("user32.dll")] public static extern IntPtr SendMessageTimeout(IntPtr h, uint m, UIntPtr w, string l, uint f, uint t, out UIntPtr r);' }
  $r = [UIntPtr]::Zero
  [void][Win32.ZarnEnv]::SendMessageTimeout([IntPtr]0xffff, 0x1a, [UIntPtr]::Zero, 'Environment', 2, 5000, [ref]$r)
}
function zarn_envkey($g, $w) {
  if ($g) { [Microsoft.Win32.Registry]::LocalMachine.OpenSubKey('SYSTEM\CurrentControlSet\Control\Session Manager\Environment', $w) }
  else { [Microsoft.Win32.Registry]::CurrentUser.OpenSubKey('Environment', $w) }
}
function Get-EnvVar {
  param([string]$Name, [switch]$Global)
  $k = zarn_envkey $Global $false
  try { $k.GetValue($Name, $null, 'DoNotExpandEnvironmentNames') } finally { $k.Close() }
}
function Set-EnvVar {
  param([string]$Name, [string]$Value, [switch]$Global)
  $k = zarn_envkey $Global $true
  try {
    if (-not $Value) { if ($k.GetValueNames() -contains $Name) { $k.DeleteValue($Name) } }
    else {
      $t = if ($Value.Contains('%')) { 'ExpandString' } elseif ($k.GetValueNames() -contains $Name) { $k.GetValueKind($Name) } else { 'String' }
      $k.SetValue($Name, $Value, $t)
    }
  } finally { $k.Close() }
  Publish-EnvVar
}
function Split-PathLikeEnvVar {
  param([string[]]$Pattern, [string]$Path)
  $ps = @($Pattern -split ';') -ne ''; $in = @(); $out = @()
  foreach ($p in @($Path -split ';') -ne '') { if (@($ps | Where-Object { $p -like $_ }).Count) { $in += $p } else { $out += $p } }
  ($in -join ';'), ($out -join ';')
}
function zarn_front($paths, $rest) { @(@($paths) + $rest | Where-Object { $_ }) -join ';' }
function zarn_procvar($n, $paths, $add, $force) {
  $i, $r = Split-PathLikeEnvVar $paths ([Environment]::GetEnvironmentVariable($n))
  if ($add -and ($force -or -not $i)) { $r = zarn_front $paths $r } elseif ($add -or -not $i) { return }
  [Environment]::SetEnvironmentVariable($n, $r)
}
function Add-Path {
  param([string[]]$Path, [string]$TargetEnvVar = 'PATH', [switch]$Global, [switch]$Force, [switch]$Quiet)
  $i, $r = Split-PathLikeEnvVar $Path (Get-EnvVar -Name $TargetEnvVar -Global:$Global)
  if (-not $i -or $Force) {
    if (-not $Quiet) { $Path | ForEach-Object { Write-Host "Adding $(friendly_path $_) to $(if ($Global) {'global'} else {'your'}) path." } }
    Set-EnvVar -Name $TargetEnvVar -Value (zarn_front $Path $r) -Global:$Global
  }
  zarn_procvar $TargetEnvVar $Path $true $Force
}
function Remove-Path {
  param([string[]]$Path, [string]$TargetEnvVar = 'PATH', [switch]$Global, [switch]$Quiet, [switch]$PassThru)
  $i, $r = Split-PathLikeEnvVar $Path (Get-EnvVar -Name $TargetEnvVar -Global:$Global)
  if ($i) {
    if (-not $Quiet) { $Path | ForEach-Object { Write-Host "Removing $(friendly_path $_) from $(if ($Global) {'global'} else {'your'}) path." } }
    Set-EnvVar -Name $TargetEnvVar -Value $r -Global:$Global
  }
  zarn_procvar $TargetEnvVar $Path $false $false
  if ($PassThru) { $i }
}
)ps";

// is_admin, Invoke-ExternalCommand. With a log the program runs in-process
// so PowerShell waits even for GUI programs (msiexec) and the output can be
// kept; native stderr must not turn into a terminating error there.
constexpr std::string_view kProcessLib = R"ps(function is_admin {
  ([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)
}
function Invoke-ExternalCommand {
  param([string]$FilePath, [string[]]$ArgumentList, [string]$LogPath, [string]$Activity, [hashtable]$ContinueExitCodes, [switch]$RunAs)
  if ($Activity) { Write-Host "$Activity " -NoNewline }
  if (-not $FilePath -or -not ((zarn_has $FilePath 'Leaf') -or (Get-Command $FilePath -ea 0))) { throw "Could not find '$FilePath'" }
  $ErrorActionPreference = 'Continue'
  try {
    if ($LogPath -and -not $RunAs) {
      & $FilePath @ArgumentList *>&1 | Out-File -FilePath $LogPath -Encoding utf8
      $code = $LASTEXITCODE
    } else {
      $a = @{ FilePath = $FilePath; Wait = $true; PassThru = $true; ErrorAction = 'Stop' }
      if ($ArgumentList) { $a.ArgumentList = $ArgumentList }
      if ($RunAs) { $a.Verb = 'RunAs' } elseif (-not $zarn_interactive) { $a.NoNewWindow = $true }
      $code = (Start-Process @a).ExitCode
    }
  } catch { throw $_.Exception.Message }
  if ($code -eq 0) { return $true }
  if ($ContinueExitCodes -and $null -ne $code -and $ContinueExitCodes.ContainsKey($code)) { warn $ContinueExitCodes[$code]; return $true }
  $false
}
)ps";

// error, abort, info, warn, get_config, ensure, fname, strip_ext, and the
// path helpers the other libraries share.
constexpr std::string_view kCoreLib =
    R"ps(function zarn_full($p) { if (-not "$p") { $p = '.' }; $ExecutionContext.SessionState.Path.GetUnresolvedProviderPathFromPSPath("$p") }
function zarn_has($p, $t = 'Any') { $p -and (Test-Path -LiteralPath $p -PathType $t) }
function zarn_rm($p) { if (zarn_has $p) { Remove-Item -LiteralPath $p -Recurse -Force } }
function zarn_args($s) { @("$s" -split '\s+') -ne '' }
function zarn_rel($p) { $p -and -not [IO.Path]::IsPathRooted($p) -and $p -notmatch '^[a-zA-Z]:|(^|[\\/])\.\.([\\/]|$)' }
function error($msg) { throw $msg }
function abort($msg) { throw $msg }
function info($msg) { Write-Host $msg }
function warn($msg) { Write-Host $msg -ForegroundColor DarkYellow }
function get_config($name, $default) { if ($name -eq 'USE_LESSMSI') { return $false }; $default }
function ensure($path) { $p = zarn_full $path; [void][IO.Directory]::CreateDirectory($p); $p }
function fname($path) { [IO.Path]::GetFileName("$path") }
function strip_ext($fname) { [IO.Path]::GetFileNameWithoutExtension("$fname") }
)ps";

// Copy-Tree, movedir. robocopy reads a backslash before a closing quote as
// an escape, so the folders go without trailing ones. Where there is no
// robocopy (PowerShell off Windows) a plain recursive merge does the job.
constexpr std::string_view kTreeLib = R"ps(function zarn_merge($from, $to) {
  Get-ChildItem -LiteralPath $from -Force | ForEach-Object {
    $t = Join-Path $to $_.Name
    if ($_.PSIsContainer) { $null = ensure $t; zarn_merge $_.FullName $t } else { Copy-Item -LiteralPath $_.FullName -Destination $t -Force }
  }
}
function Copy-Tree {
  param([string]$from, [string]$to)
  if (-not (zarn_has $from)) { return }
  if (zarn_has $to 'Leaf') { zarn_rm $to }
  $to = ensure $to
  if (Get-Command robocopy.exe -ea 0) {
    $re = '(?<=[^:])[\\/]+$'
    robocopy.exe ((zarn_full $from) -replace $re) ($to -replace $re) /E /COPY:DAT /R:1 /W:1 /NFL /NDL /NJH /NJS /NC /NS | Out-Null
    if ($LASTEXITCODE -ge 8) { throw "Copy-Tree failed (robocopy exit $LASTEXITCODE)" }
  } else { zarn_merge (zarn_full $from) $to }
}
function movedir {
  param([string]$from, [string]$to)
  if (-not (zarn_has $from)) { return }
  $to = ensure $to
  Get-ChildItem -LiteralPath $from -Force | ForEach-Object {
    $t = Join-Path $to $_.Name
    if ($_.PSIsContainer -and (zarn_has $t 'Container')) { Copy-Tree $_.FullName $t; zarn_rm $_.FullName }
    else { Move-Item -LiteralPath $_.FullName -Destination $t -Force }
  }
}
)ps";

constexpr std::string_view kMessageLib = R"ps(function friendly_path($path) { $path }
function new_issue_msg { '' }
)ps";

// shortcut_folder, startmenu_shortcut, shimdir, shim, rm_shim; $zarn_root
// is set in front of them. The shim stub and the shims carry the stub's
// own suffix (none off Windows), so the same text works everywhere.
constexpr std::string_view kShimLib = R"ps(function shortcut_folder($global) {
  $sm = if ($global) { [Environment]::GetFolderPath('CommonStartMenu') } else { [Environment]::GetFolderPath('StartMenu') }
  ensure (Join-Path $sm 'Programs\Zarn Apps')
}
function startmenu_shortcut {
  param($target, [string]$shortcutName, [string]$arguments, $icon, $global)
  $target = [IO.FileInfo](zarn_full $target)
  $e = "Creating shortcut for $shortcutName ($(fname $target.FullName)) failed: Couldn't find"
  if (-not $target.Exists) { Write-Host "$e $target" -ForegroundColor DarkRed; return }
  if ($icon) { $icon = [IO.FileInfo](zarn_full $icon); if (-not $icon.Exists) { Write-Host "$e icon $icon" -ForegroundColor DarkRed; return } }
  $d = shortcut_folder $global
  $sub = Split-Path $shortcutName
  if ($sub) { $null = ensure (Join-Path $d $sub) }
  $lnk = Join-Path $d "$shortcutName.lnk"
  zarn_rm $lnk
  $s = (New-Object -ComObject WScript.Shell).CreateShortcut($lnk)
  $s.TargetPath = $target.FullName
  $s.WorkingDirectory = $target.DirectoryName
  if ($arguments) { $s.Arguments = $arguments }
  if ($icon) { $s.IconLocation = $icon.FullName }
  $s.Save()
  Write-Host "Shortcut: $shortcutName"
}
function shimdir($global) { Join-Path $zarn_root 'shims' }
function shim($path, $global, $name, $arg) {
  if (-not (zarn_has $path)) { abort "Can't shim '$(fname $path)': couldn't find '$path'." }
  $path = (Resolve-Path -LiteralPath $path).ProviderPath
  if (-not $name) { $name = strip_ext (fname $path) }
  $shimName = "$name".ToLower()
  $stub = Join-Path $zarn_root 'shim.exe'
  if (-not (zarn_has $stub)) { $s = Join-Path $zarn_root 'shim'; if (zarn_has $s 'Leaf') { $stub = $s } else { abort "shim stub not found at $stub" } }
  $cfg = [ordered]@{ name = $shimName; command = $path; args = [string[]]@(if ($arg) { "$arg" }); path = $path }
  $meta = ensure (Join-Path $zarn_root 'shims-meta')
  [IO.File]::WriteAllText((Join-Path $meta "$shimName.json"), (ConvertTo-Json $cfg -Compress), (New-Object Text.UTF8Encoding $false))
  $d = ensure (shimdir $global)
  Copy-Item -LiteralPath $stub -Destination (Join-Path $d ($shimName + [IO.Path]::GetExtension($stub))) -Force
  Write-Host "    [OK] $shimName"
}
function rm_shim($name, $shimdir, $app) {
  if (-not $shimdir) { $shimdir = shimdir }
  foreach ($f in (Join-Path (Join-Path $zarn_root 'shims-meta') "$name.json"), (Join-Path $shimdir "$name.exe"), (Join-Path $shimdir $name)) {
    if (zarn_has $f 'Leaf') { zarn_rm $f }
  }
}
)ps";

// appsdir, appdir, Select-CurrentVersion, installed. Installs are per
// user: nothing is ever found machine-wide.
constexpr std::string_view kAppsLib =
    R"ps(function appsdir($global) { if ($global -or -not $zarn_root) { return }; Join-Path $zarn_root 'apps' }
function appdir($app, $global) { $a = appsdir $global; if ($a) { Join-Path $a (("$app" -split '[\\/]')[-1]) } }
function Select-CurrentVersion {
  param([string]$AppName, [switch]$Global)
  $d = appdir $AppName $Global
  if (-not $d) { return }
  $c = Get-Item -LiteralPath (Join-Path $d 'current') -Force -ea 0
  if ($c -and $c.LinkType) {
    $t = "$(@($c.Target)[0])" -replace '[\\/]+$', ''
    if ($t) { return [IO.Path]::GetFileName($t) }
  }
  Get-ChildItem -LiteralPath $d -Directory -ea 0 | Where-Object { $_.Name -ne 'current' } | Sort-Object Name -Descending | Select-Object -First 1 -ExpandProperty Name
}
function installed($app, $global) {
  if ($null -eq $global) { return (installed $app $false) -or (installed $app $true) }
  [bool](Select-CurrentVersion -AppName $app -Global:$global)
}
)ps";

constexpr std::string_view kMsiLib = R"ps(function Expand-MsiArchive {
  param([string]$Path, [string]$DestinationPath = (Split-Path $Path), [string]$ExtractDir, [string]$Switches, [switch]$Removal)
  $x = "$env:SystemRoot\System32\msiexec.exe", "$env:SystemRoot\Sysnative\msiexec.exe", @(Get-Command msiexec.exe -ea 0)[0].Source | Where-Object { zarn_has $_ 'Leaf' } | Select-Object -First 1
  if (-not $x) { abort 'Could not find msiexec.exe' }
  $msi = zarn_full $Path; $dest = zarn_full $DestinationPath; $md = Split-Path $msi
  $tmp = if ($ExtractDir) { Join-Path $dest '_tmp' } else { $dest }
  $src = Join-Path $tmp 'SourceDir'
  $log = Join-Path $md 'msi.log'
  $a = @('/a', $msi, '/qn', ('TARGETDIR="{0}"' -f $src)) + @(zarn_args $Switches)
  if (-not (Invoke-ExternalCommand $x $a -LogPath $log)) { abort "Failed to extract files from $Path." }
  if ($ExtractDir) {
    $from = if (zarn_has $src) { Join-Path $src $ExtractDir } else { Join-Path $tmp $ExtractDir }
    movedir $from $dest
    zarn_rm $tmp
  } else { movedir $src $dest }
  if ((zarn_has $src) -and -not (Get-ChildItem -LiteralPath $src -Force)) { zarn_rm $src }
  $copy = Join-Path $dest (fname $msi)
  if ($dest.TrimEnd('\/') -ne $md.TrimEnd('\/')) { zarn_rm $copy }
  zarn_rm $log
  if ($Removal) { zarn_rm $msi }
}
)ps";

// Payload names come from the bundle; only relative ones that stay inside
// their folder are used.
constexpr std::string_view kDarkLib = R"ps(function Expand-DarkArchive {
  param([string]$Path, [string]$DestinationPath, [string]$Switches, [switch]$Removal)
  $x = $global:ZARN_DARK
  if (-not (zarn_has $x 'Leaf')) { abort 'dark.exe or wix.exe not found; run: zarn install dark' }
  $b = zarn_full $Path; $dest = zarn_full $DestinationPath; $ux = Join-Path $dest 'UX'
  $a = if ((fname $x) -eq 'wix.exe') { @('burn', 'extract', $b, '-out', $dest, '-outba', $ux) } else { @('-nologo', '-x', $dest, $b) }
  $log = Join-Path (Split-Path $b) 'dark.log'
  if (-not (Invoke-ExternalCommand $x (@($a) + @(zarn_args $Switches)) -LogPath $log)) { abort "Failed to extract files from $Path." }
  zarn_rm $log
  $ac = Join-Path $dest 'AttachedContainer'; $w = Join-Path $dest 'WixAttachedContainer'
  if (zarn_has $w) { Rename-Item -LiteralPath $w -NewName 'AttachedContainer' }
  elseif (zarn_has (Join-Path $ac 'a0')) {
    $doc = [xml](Get-Content -LiteralPath (Join-Path $ux 'manifest.xml') -Raw)
    foreach ($p in $doc.SelectNodes("/*/*[local-name()='Payload'] | /*/*[local-name()='UX']/*[local-name()='Payload']")) {
      $f = if ($p.ParentNode.LocalName -eq 'UX') { $ux } else { $ac }
      $sp = $p.GetAttribute('SourcePath'); $fp = $p.GetAttribute('FilePath')
      if (-not (zarn_rel $sp) -or -not (zarn_rel $fp)) { continue }
      $s = Join-Path $f $sp; $t = Join-Path $f $fp
      if (zarn_has $s 'Leaf') { $null = ensure (Split-Path $t); Move-Item -LiteralPath $s -Destination $t -Force }
    }
  }
  if ($Removal) { zarn_rm $b }
}
)ps";

// A compressed tar unpacks in two steps: the outer layer gives the tar,
// which is then unpacked like any archive and deleted.
constexpr std::string_view kSevenZipLib = R"ps(function Expand-7zipArchive {
  param([string]$Path, [string]$DestinationPath = (Split-Path $Path), [string]$ExtractDir, [string]$Switches, [switch]$Removal)
  $x = $global:ZARN_7Z
  if (-not (zarn_has $x 'Leaf')) { abort '7z.exe not available; install 7zip first' }
  $z = zarn_full $Path; $dest = zarn_full $DestinationPath
  $log = Join-Path (Split-Path $z) '7zip.log'
  $tar = ((strip_ext $z) -match '\.tar$') -or ($z -match '\.t[abgpx]z2?$')
  $sw = @(zarn_args $Switches)
  $a = @('x', $z, "-o$dest", '-xr!*.nsis', '-y')
  if ($ExtractDir -and -not $tar) { $a += "-ir!$ExtractDir\*" }
  if (-not (Invoke-ExternalCommand $x ($a + $sw) -LogPath $log)) { abort "7z extract failed (exit $LASTEXITCODE)" }
  if ($tar) {
    $null = Invoke-ExternalCommand $x @('l', '-slt', $z) -LogPath $log
    $in = Get-Content -LiteralPath $log | ForEach-Object { if ($_ -match '^Path = (.+\.tar)$' -and (zarn_rel $Matches[1])) { $Matches[1] } } | Select-Object -Last 1
    if ($in -and (zarn_has (Join-Path $dest $in))) { Expand-7zipArchive (Join-Path $dest $in) $dest $ExtractDir $Switches -Removal }
  } elseif ($ExtractDir) {
    movedir (Join-Path $dest $ExtractDir) $dest
    $top = Join-Path $dest ((@("$ExtractDir" -split '[\\/]') -ne '')[0])
    if ((zarn_has $top) -and -not (Get-ChildItem -LiteralPath $top -Recurse -Force -File)) { zarn_rm $top }
  }
  zarn_rm $log
  if ($Removal) { zarn_rm $z }
}
)ps";

// Get-HelperPath, Expand-InnoArchive. The component argument picks what
// innounp unpacks: {app} itself, a folder below it, or another root.
constexpr std::string_view kInnoLib = R"ps(function Get-HelperPath {
  param([ValidateSet('7zip', 'Innounp')][string]$Helper)
  if ($Helper -eq '7zip') { $global:ZARN_7Z } else { $global:ZARN_INNOUNP }
}
function Expand-InnoArchive {
  param([string]$Path, [string]$DestinationPath = (Split-Path $Path), [string]$ExtractDir, [string]$Switches, [switch]$Removal)
  $x = Get-HelperPath -Helper Innounp
  if (-not $x) { throw 'innounp.exe not found in zarn/bin' }
  $i = zarn_full $Path; $dest = ensure $DestinationPath; $e = "$ExtractDir".Trim()
  $c = if (-not $e) { '-c{app}' } elseif ($e.StartsWith('{')) { "-c$e" } else { '-c{app}\' + ($e -replace '/', '\') }
  $a = @('-x', "-d$dest", $i, '-y', $c) + @(zarn_args $Switches)
  $log = Join-Path (Split-Path $i) 'innounp.log'
  if (-not (Invoke-ExternalCommand $x $a -LogPath $log)) { throw "Failed to extract Inno archive: $Path" }
  zarn_rm $log
  if ($Removal) { zarn_rm $i }
}
)ps";

// The fixed texts are written indented and with LF; the script goes out
// with CR LF and without the indentation, which only costs room on the
// command line (no string in them spans lines).
void appendCrlf(std::string& out, std::string_view text) {
  bool line_start = true;
  for (char c : text) {
    if (line_start && c == ' ') continue;
    line_start = c == '\n';
    if (line_start) out += '\r';
    out += c;
  }
}

// A path as a PowerShell expression: its quoted literal, or, when it holds
// line breaks (which a literal would carry as bare line ends into a CR LF
// script), its quoted pieces joined with the escaped breaks.
std::string quotedPath(std::string_view v) {
  if (v.find_first_of("\r\n") == std::string_view::npos) return PowerShellQuote(v);
  std::string out = "(";
  size_t start = 0;
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i < v.size() && v[i] != '\r' && v[i] != '\n') continue;
    out.append(PowerShellQuote(v.substr(start, i - start)));
    if (i < v.size()) out.append(v[i] == '\r' ? " + \"`r\" + " : " + \"`n\" + ");
    start = i + 1;
  }
  return out + ")";
}

// "<variable> = <path>" on a line of its own.
void appendAssign(std::string& out, std::string_view var, const fs::path& value) {
  out.append(var).append(" = ").append(quotedPath(platform::PathToUtf8(value))).append("\r\n");
}

// One library of the table, with the variable it needs set in front.
struct PreamblePart {
  std::string_view Text;
  std::string_view Variable = {};
  fs::path Value = {};
};

std::string assemblePreamble(const std::vector<PreamblePart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!p.Variable.empty()) appendAssign(out, p.Variable, p.Value);
    appendCrlf(out, p.Text);
  }
  return out;
}

}  // namespace

std::string hookHelpersPreamble(const fs::path& seven_zip, const fs::path& dark, const fs::path& root) {
  std::vector<PreamblePart> parts = {{kEnvLib},  {kProcessLib}, {kCoreLib},
                                     {kTreeLib}, {kMessageLib}, {kShimLib, "$zarn_root", root},
                                     {kAppsLib}, {kMsiLib}};
  if (!dark.empty()) parts.push_back({kDarkLib, "$global:ZARN_DARK", dark});
  if (!seven_zip.empty()) parts.push_back({kSevenZipLib, "$global:ZARN_7Z", seven_zip});
  return assemblePreamble(parts);
}

std::string installerHelpersPreamble(const fs::path& seven_zip, const fs::path& innounp, const fs::path& dark) {
  std::vector<PreamblePart> parts = {{kEnvLib}, {kProcessLib}, {kCoreLib}, {kTreeLib}, {kMessageLib}, {kMsiLib}};
  if (!dark.empty()) parts.push_back({kDarkLib, "$global:ZARN_DARK", dark});
  if (!seven_zip.empty()) parts.push_back({kSevenZipLib, "$global:ZARN_7Z", seven_zip});
  parts.push_back({kInnoLib, "$global:ZARN_INNOUNP", innounp});
  return assemblePreamble(parts);
}

}  // namespace zarn::scripthost
