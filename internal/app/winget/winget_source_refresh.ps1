# Deploys a verified WinGet source package when it is newer than the
# installed, Store-signed source, and prints the evidence as one compact JSON
# line. Windows PowerShell 5.1. The package path and its expected SHA-256
# arrive in TARNWICK_WINGET_CATALOG_FILE and TARNWICK_WINGET_CATALOG_SHA256;
# every failure stops the script with a non-zero exit status and its message
# on standard error.

# Writes TEXT and a line break as UTF-8 bytes (GetBytes adds no byte-order
# mark) to standard output, or with -ToError to standard error, straight to
# the stream. The console's encoding is never set: under Windows PowerShell
# that sets the output code page of the console, which this process shares
# with the program that started it and with every program run in it later.
# Defined before anything that can fail, since the trap below calls it.
function Write-Utf8Line([string]$Text, [switch]$ToError) {
    if ($ToError) { $Stream = [Console]::OpenStandardError() } else { $Stream = [Console]::OpenStandardOutput() }
    try {
        $Bytes = [System.Text.Encoding]::UTF8.GetBytes($Text + [Environment]::NewLine)
        $Stream.Write($Bytes, 0, $Bytes.Length)
        $Stream.Flush()
    } finally {
        $Stream.Dispose()
    }
}

# Left to the host, an error that ends a script given by -EncodedCommand
# reaches a redirected standard error as serialised CLIXML records that
# quote the failing line, not as its message. So every failure ends here:
# the message alone as one line, and exit status 1.
trap {
    Write-Utf8Line $_.Exception.Message -ToError
    exit 1
}

$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
# Only the two modules imported here by full path, never one found through
# the user's module search path: auto-loading is off, and files are hashed
# and paths built with .NET calls, not with the cmdlets of another module.
$PSModuleAutoLoadingPreference = 'None'
Import-Module ([System.IO.Path]::Combine($PSHOME, 'Modules', 'Microsoft.PowerShell.Utility', 'Microsoft.PowerShell.Utility.psd1'))
Import-Module ([System.IO.Path]::Combine($PSHOME, 'Modules', 'Appx', 'Appx.psd1'))

$CatalogFile = [Environment]::GetEnvironmentVariable('TARNWICK_WINGET_CATALOG_FILE')
$ExpectedHash = [Environment]::GetEnvironmentVariable('TARNWICK_WINGET_CATALOG_SHA256')
$FamilyName = 'Microsoft.Winget.Source_8wekyb3d8bbwe'
$Publisher = 'CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, S=Washington, C=US'
$ManifestLimit = 1048576

function Get-FileSha256([string]$Path) {
    $Stream = [System.IO.File]::OpenRead($Path)
    try {
        $Sha = [System.Security.Cryptography.SHA256]::Create()
        try { $Digest = $Sha.ComputeHash($Stream) } finally { $Sha.Dispose() }
    } finally {
        $Stream.Dispose()
    }
    return [System.BitConverter]::ToString($Digest).Replace('-', '').ToLowerInvariant()
}

$ActualHash = Get-FileSha256 $CatalogFile
if ($ActualHash -cne $ExpectedHash) {
    throw 'Original catalog transfer changed'
}

function Get-TrustedSource {
    $Found = @(Get-AppxPackage -Name 'Microsoft.Winget.Source')
    if ($Found.Count -ne 1 -or
        $Found[0].PackageFamilyName -cne $FamilyName -or
        $Found[0].Publisher -cne $Publisher -or
        [string]$Found[0].SignatureKind -ne 'Store') {
        return $null
    }
    return $Found[0]
}

$Before = Get-TrustedSource
if ($null -eq $Before) {
    throw 'Preserve an unknown or unpackaged source'
}
$VersionBefore = [version]$Before.Version

Add-Type -AssemblyName System.IO.Compression
Add-Type -AssemblyName System.IO.Compression.FileSystem
$ManifestText = $null
$Archive = [System.IO.Compression.ZipFile]::OpenRead($CatalogFile)
try {
    $ManifestEntry = $Archive.GetEntry('AppxManifest.xml')
    $SignatureEntry = $Archive.GetEntry('AppxSignature.p7x')
    if ($null -eq $ManifestEntry -or $null -eq $SignatureEntry -or $ManifestEntry.Length -gt $ManifestLimit) {
        throw 'Original catalog has no bounded signed package manifest'
    }
    $Stream = $ManifestEntry.Open()
    try {
        $Settings = New-Object System.Xml.XmlReaderSettings
        $Settings.DtdProcessing = [System.Xml.DtdProcessing]::Prohibit
        $Settings.XmlResolver = $null
        $Settings.MaxCharactersInDocument = $ManifestLimit
        $Reader = [System.Xml.XmlReader]::Create($Stream, $Settings)
        try {
            $Manifest = New-Object System.Xml.XmlDocument
            $Manifest.XmlResolver = $null
            $Manifest.Load($Reader)
        } finally {
            $Reader.Dispose()
        }
    } finally {
        $Stream.Dispose()
    }
} finally {
    $Archive.Dispose()
}

# The document element's first child element named Identity, in any
# namespace. Through XPath and the get_ methods, not PowerShell's XML
# adapter, where a child element or attribute of the same name hides a
# property such as LocalName.
$Identity = $Manifest.get_DocumentElement().SelectSingleNode("*[local-name()='Identity']")
if ($null -eq $Identity -or
    $Identity.GetAttribute('Name') -cne 'Microsoft.Winget.Source' -or
    $Identity.GetAttribute('Publisher') -cne $Publisher) {
    throw 'Original catalog identity mismatch'
}
$PackageVersion = [version]$Identity.GetAttribute('Version')

if ($PackageVersion -lt $VersionBefore) {
    throw 'Refuse catalog downgrade'
}
if ($PackageVersion -gt $VersionBefore) {
    Add-AppxPackage -Path $CatalogFile -ErrorAction Stop
    $Deployment = 'updated'
} else {
    $Deployment = 'reused'
}

$After = Get-TrustedSource
if ($null -eq $After -or
    [version]$After.Version -ne $PackageVersion -or
    [string]$After.Status -ne 'Ok') {
    throw 'Native signed deployment did not establish the expected catalog'
}

$Report = [ordered]@{
    status = 'passed'
    catalog_sha256 = $ExpectedHash
    identity = $After.PackageFamilyName
    source_version_before = [string]$Before.Version
    source_version_after = [string]$After.Version
    deployment = $Deployment
    signature_kind = [string]$After.SignatureKind
    source_trust_unchanged = $true
    source_identity_unchanged = $true
}
Write-Utf8Line (ConvertTo-Json -InputObject $Report -Compress)
exit 0
