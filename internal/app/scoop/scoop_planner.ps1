# tw-cli Scoop planner (Windows PowerShell 5.1).
#
# Reads the installed Scoop, the target package's manifest and its
# dependencies, and prints one compact JSON plan on standard output: every
# payload Scoop would download, with its normalised hash and the exact cache
# path Scoop looks for. Any problem is a terminating error on standard error.
param(
    [Parameter(Mandatory = $true)]
    [ValidateSet('install', 'download', 'update')]
    [string]$Operation,

    [Parameter(Mandatory = $true)]
    [ValidatePattern('^[A-Za-z0-9][A-Za-z0-9._-]*/[A-Za-z0-9][A-Za-z0-9._-]*\z')]
    [string]$Target,

    [Parameter(Mandatory = $true)]
    [ValidateSet('64bit', '32bit', 'arm64')]
    [string]$Architecture
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$supportedCoreCommit = 'b588a06e41d920d2123ec70aee682bae14935939'
$identityPattern = '^[A-Za-z0-9][A-Za-z0-9._-]*/[A-Za-z0-9][A-Za-z0-9._-]*\z'
$sevenZipPattern = '\.(001|7z|bz(ip)?2?|gz|img|iso|lzma|lzh|nupkg|rar|tar|t[abgpx]z2?|t?zst|xz)(\.[^\d.]+)?$'
# Identities are compared ignoring letter case; they are ASCII, so ordinal
# case folding gives the same answer in every culture.
$identityComparer = [System.StringComparer]::OrdinalIgnoreCase

# A property of a parsed JSON object, or $null when the object lacks it. A
# list comes out as one object, a single value as itself (`return , $x`
# does both in 5.1 and 7; Write-Output -NoEnumerate wraps a single value in
# a list in PowerShell 7).
function Get-Prop($Object, [string]$Name) {
    if ($null -eq $Object) { return $null }
    $property = $Object.PSObject.Properties[$Name]
    if ($null -eq $property) { return $null }
    return , $property.Value
}

# The architecture's own value of a key when it has one, else the top-level value.
function Get-Effective($Manifest, [string]$Name) {
    $ownValue = Get-Prop (Get-Prop (Get-Prop $Manifest 'architecture') $Architecture) $Name
    if ($null -ne $ownValue) { return , $ownValue }
    return , (Get-Prop $Manifest $Name)
}

# A single value as a list of one; $null as a list holding one empty text.
function ConvertTo-List($Value) {
    if ($null -eq $Value) { return , @('') }
    return , @($Value)
}

# Every line of the values, joined with line feeds.
function Join-Lines([object[]]$Values) {
    $lines = New-Object System.Collections.Generic.List[string]
    foreach ($value in $Values) {
        if ($null -eq $value) { continue }
        foreach ($line in @($value)) { $lines.Add([string]$line) }
    }
    return ($lines -join "`n")
}

# A file's text: its bytes decoded as UTF-8, a leading byte-order mark
# dropped. (Windows PowerShell 5.1's file cmdlets read a file without a mark
# in the ANSI code page unless told otherwise.)
function Read-Utf8File([string]$Path) {
    $bytes = [System.IO.File]::ReadAllBytes($Path)
    $start = 0
    if ($bytes.Length -ge 3 -and $bytes[0] -eq 0xEF -and $bytes[1] -eq 0xBB -and $bytes[2] -eq 0xBF) { $start = 3 }
    return [System.Text.Encoding]::UTF8.GetString($bytes, $start, $bytes.Length - $start)
}

# The text with every character outside ASCII written as a JSON escape, one
# \uXXXX for each UTF-16 unit (so a character above U+FFFF becomes its
# surrogate pair). Windows PowerShell writes redirected output in the
# console's code page; ASCII reads the same in all of them.
function ConvertTo-AsciiJson([string]$Json) {
    return [regex]::Replace($Json, '[^\x00-\x7F]', { param($unit) '\u{0:x4}' -f [int]$unit.Value[0] })
}

function Get-FullPath([string]$Path) {
    return [System.IO.Path]::GetFullPath($Path)
}

function Get-TextSha256([string]$Text) {
    $sha = [System.Security.Cryptography.SHA256]::Create()
    try {
        $digest = $sha.ComputeHash([System.Text.Encoding]::UTF8.GetBytes($Text))
    } finally {
        $sha.Dispose()
    }
    return (-join ($digest | ForEach-Object { $_.ToString('x2') }))
}

function Get-ScoopRoot {
    if (-not [string]::IsNullOrWhiteSpace($env:SCOOP)) { return (Get-FullPath $env:SCOOP) }
    $config = [System.IO.Path]::Combine($env:USERPROFILE, '.config', 'scoop', 'config.json')
    if (Test-Path -LiteralPath $config -PathType Leaf) {
        $rootPath = [string](Get-Prop (ConvertFrom-Json -InputObject (Read-Utf8File $config)) 'root_path')
        if (-not [string]::IsNullOrWhiteSpace($rootPath)) { return (Get-FullPath $rootPath) }
    }
    return (Get-FullPath (Join-Path $env:USERPROFILE 'scoop'))
}

# (algorithm, digits) of a published hash; anything but SHA-256 or SHA-512 is refused.
function ConvertTo-PayloadHash([string]$Hash) {
    $normal = $Hash.Trim().ToLowerInvariant()
    if ($normal -match '^sha256:([0-9a-f]{64})\z') { return @('sha256', $Matches[1]) }
    if ($normal -match '^sha512:([0-9a-f]{128})\z') { return @('sha512', $Matches[1]) }
    if ($normal -match '^[0-9a-f]{64}\z') { return @('sha256', $normal) }
    if ($normal -match '^[0-9a-f]{128}\z') { return @('sha512', $normal) }
    throw 'manifest uses an unsupported or weak hash'
}

# The file under which Scoop looks for a payload in its cache: the legacy
# name when such a file exists, else the hashed name.
function Get-CachePath([string]$App, [string]$Version, [string]$Url) {
    $legacy = Join-Path $cacheRoot ($App + '#' + $Version + '#' + ($Url -replace '[^\w\.\-]+', '_'))
    if (Test-Path -LiteralPath $legacy -PathType Leaf) { return (Get-FullPath $legacy) }
    $extension = ''
    $lastSeparator = $Url.LastIndexOfAny([char[]]@('/', '\', ':'))
    $lastDot = $Url.LastIndexOf('.')
    if ($lastDot -gt $lastSeparator -and $lastDot -lt ($Url.Length - 1)) { $extension = $Url.Substring($lastDot) }
    $name = $App + '#' + $Version + '#' + (Get-TextSha256 $Url).Substring(0, 7) + $extension
    return (Get-FullPath (Join-Path $cacheRoot $name))
}

# The main bucket's commit from the provenance receipt: one JSON object whose
# "owner", "core_commit" and "main_commit" are texts naming the supported
# core. A receipt without one of the three keys stops the script (strict mode).
function Read-ProvenanceMainCommit([string]$Path) {
    $unsupported = "unsupported Scoop core identity; expected $supportedCoreCommit"
    $text = Read-Utf8File $Path
    $receipt = ConvertFrom-Json -InputObject $text
    # PowerShell 7 unrolls a top-level array of one object, so the text
    # itself must open an object.
    if (-not $text.TrimStart().StartsWith('{', [System.StringComparison]::Ordinal) -or
        $receipt -isnot [System.Management.Automation.PSCustomObject]) { throw $unsupported }
    $owner = $receipt.owner
    $coreCommit = $receipt.core_commit
    $receiptMainCommit = $receipt.main_commit
    if ($owner -isnot [string] -or $owner -ne 'zephlane-pellvane' -or
        $coreCommit -isnot [string] -or $coreCommit -ne $supportedCoreCommit) { throw $unsupported }
    if ($receiptMainCommit -isnot [string] -or $receiptMainCommit -notmatch '^[0-9a-f]{40}\z') {
        throw 'Scoop receipt has no pinned main commit'
    }
    return $receiptMainCommit
}

function Get-BucketCommit([string]$Bucket, [string]$BucketDir) {
    if ($Bucket -eq 'main') { return $mainCommit }
    if (-not (Test-Path -LiteralPath (Join-Path $BucketDir '.git'))) {
        throw "bucket '$Bucket' has no immutable commit identity; update/add it with Git before accelerated prefetch"
    }
    $saved = $ErrorActionPreference
    $ErrorActionPreference = 'Continue'
    try {
        $output = @(& git -C $BucketDir rev-parse HEAD 2>$null)
        $status = $LASTEXITCODE
    } finally {
        $ErrorActionPreference = $saved
    }
    if ($status -ne 0 -or $output.Count -eq 0) { throw "cannot resolve commit for bucket '$Bucket'" }
    $commit = ([string]$output[0]).Trim().ToLowerInvariant()
    if ($commit -notmatch '^[0-9a-f]{40}\z') { throw "cannot resolve commit for bucket '$Bucket'" }
    return $commit
}

# The helper packages Scoop needs to unpack this manifest's payloads, one
# pipeline object each (collect them with @(...)).
function Get-ImpliedHelpers($Manifest, [object[]]$Urls) {
    $helpers = New-Object System.Collections.Generic.List[string]
    $scripts = Join-Lines @(
        (Get-Effective $Manifest 'pre_install'),
        (Get-Prop (Get-Effective $Manifest 'installer') 'script'),
        (Get-Effective $Manifest 'post_install'))
    if (@($Urls | Where-Object { ([string]$_) -match $sevenZipPattern }).Count -gt 0) { $helpers.Add('main/7zip') }
    if (@($Urls | Where-Object { ([string]$_) -match '\.msi$' }).Count -gt 0) { $helpers.Add('main/lessmsi') }
    if ($null -ne (Get-Effective $Manifest 'innosetup') -or $scripts -match 'Expand-InnoArchive ') { $helpers.Add('main/innounp') }
    if ($scripts -match 'Expand-DarkArchive ') { $helpers.Add('main/dark') }
    return $helpers.ToArray()
}

function Get-Dependencies($Manifest, [object[]]$Urls) {
    $candidates = New-Object System.Collections.Generic.List[string]
    $depends = Get-Prop $Manifest 'depends'
    foreach ($entry in @($depends)) {
        if ($null -ne $entry -and -not [string]::IsNullOrWhiteSpace([string]$entry)) { $candidates.Add([string]$entry) }
    }
    foreach ($helper in @(Get-ImpliedHelpers $Manifest $Urls)) { $candidates.Add($helper) }
    $result = New-Object System.Collections.Generic.List[string]
    $seen = New-Object 'System.Collections.Generic.HashSet[string]' $identityComparer
    foreach ($dependency in $candidates) {
        $identity = ([string]$dependency).Replace('\', '/')
        if (-not $identity.Contains('/')) { $identity = 'main/' + $identity }
        if ($identity -notmatch $identityPattern) { throw "invalid dependency '$dependency'" }
        if ($seen.Add($identity)) { $result.Add($identity) }
    }
    return , $result.ToArray()
}

function Add-Package([string]$Identity) {
    if ($planned.ContainsKey($Identity)) { return }
    if (-not $inProgress.Add($Identity)) { throw "dependency cycle includes '$Identity'" }

    $slash = $Identity.IndexOf('/')
    $bucket = $Identity.Substring(0, $slash)
    $app = $Identity.Substring($slash + 1)
    $bucketDir = Get-FullPath (Join-Path (Join-Path $scoopRoot 'buckets') $bucket)
    $manifestPath = Get-FullPath (Join-Path (Join-Path $bucketDir 'bucket') ($app + '.json'))
    if (-not (Test-Path -LiteralPath $manifestPath -PathType Leaf)) { throw "manifest not found for '$Identity'" }
    $manifest = ConvertFrom-Json -InputObject (Read-Utf8File $manifestPath)
    $version = [string](Get-Prop $manifest 'version')
    if ([string]::IsNullOrWhiteSpace($version)) { throw "manifest '$Identity' has no version" }

    $urls = ConvertTo-List (Get-Effective $manifest 'url')
    $hashes = ConvertTo-List (Get-Effective $manifest 'hash')
    # Each dependency named as its package was planned, which may be under
    # another package's spelling.
    $dependencies = New-Object System.Collections.Generic.List[string]
    foreach ($dependency in (Get-Dependencies $manifest $urls)) {
        Add-Package $dependency
        $dependencies.Add($planned[$dependency])
    }

    if ($urls.Count -eq 0 -or $urls.Count -ne $hashes.Count) { throw "manifest '$Identity' URL/hash cardinality differs" }
    $payloads = New-Object System.Collections.ArrayList
    for ($i = 0; $i -lt $urls.Count; $i++) {
        $url = [string]$urls[$i]
        if (-not $url.StartsWith('https://', [System.StringComparison]::OrdinalIgnoreCase)) {
            throw "manifest '$Identity' contains a non-HTTPS payload"
        }
        $hash = ConvertTo-PayloadHash ([string]$hashes[$i])
        [void]$payloads.Add([ordered]@{
                id             = $Identity + ':' + $i
                url            = $url
                hash_algorithm = $hash[0]
                hash           = $hash[1]
                cache_path     = Get-CachePath $app $version $url
            })
    }

    $containsScripts = $false
    foreach ($key in @('pre_install', 'post_install', 'pre_uninstall', 'post_uninstall', 'installer', 'uninstaller')) {
        if ($null -ne (Get-Effective $manifest $key)) { $containsScripts = $true }
    }

    [void]$packages.Add([ordered]@{
            identity         = $Identity
            version          = $version
            bucket_commit    = Get-BucketCommit $bucket $bucketDir
            manifest_path    = $manifestPath
            manifest_sha256  = (Get-FileHash -Algorithm SHA256 -LiteralPath $manifestPath).Hash.ToLowerInvariant()
            dependencies     = $dependencies.ToArray()
            contains_scripts = $containsScripts
            payloads         = @($payloads)
            bucket_root      = $bucketDir
        })
    $planned[$Identity] = $Identity
    [void]$inProgress.Remove($Identity)
}

$scoopRoot = Get-ScoopRoot
$receiptPath = Join-Path $scoopRoot '.zephlane-scoop-receipt.json'
if (-not (Test-Path -LiteralPath $receiptPath -PathType Leaf)) {
    throw 'Scoop installation has no Zephlane provenance receipt; accelerated prefetch is disabled'
}
$mainCommit = Read-ProvenanceMainCommit $receiptPath

$cacheRoot = Get-FullPath (Join-Path $scoopRoot 'cache')
# Planned identities (each to the spelling it was planned under) and those
# still being planned up the walk.
$planned = New-Object 'System.Collections.Generic.Dictionary[string,string]' $identityComparer
$inProgress = New-Object 'System.Collections.Generic.HashSet[string]' $identityComparer
$packages = New-Object System.Collections.ArrayList
Add-Package $Target

$targetPackage = $packages[$packages.Count - 1]
$packageList = @()
foreach ($package in $packages) {
    $entry = [ordered]@{}
    foreach ($key in @('identity', 'version', 'bucket_commit', 'manifest_path', 'manifest_sha256', 'dependencies', 'contains_scripts', 'payloads')) {
        $entry[$key] = $package[$key]
    }
    $packageList += , $entry
}
$plan = [ordered]@{
    schema_version = 1
    operation      = $Operation
    target         = $Target
    architecture   = $Architecture
    cache_root     = $cacheRoot
    bucket         = [ordered]@{
        name            = $Target.Substring(0, $Target.IndexOf('/'))
        commit          = $targetPackage['bucket_commit']
        root            = $targetPackage['bucket_root']
        manifest_path   = $targetPackage['manifest_path']
        manifest_sha256 = $targetPackage['manifest_sha256']
    }
    packages       = $packageList
}
ConvertTo-AsciiJson (ConvertTo-Json -InputObject $plan -Depth 12 -Compress)
