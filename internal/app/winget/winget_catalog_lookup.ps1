# Reads one package's row from the Store-signed WinGet source index and
# prints it as one compact JSON line. Windows PowerShell 5.1. The package
# identifier arrives in TARNWICK_WINGET_PACKAGE_ID; every failure stops the
# script with a non-zero exit status and its message on standard error.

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
# the user's module search path: auto-loading is off, and paths are built
# with .NET calls, not with the cmdlets of another module.
$PSModuleAutoLoadingPreference = 'None'
Import-Module ([System.IO.Path]::Combine($PSHOME, 'Modules', 'Microsoft.PowerShell.Utility', 'Microsoft.PowerShell.Utility.psd1'))
Import-Module ([System.IO.Path]::Combine($PSHOME, 'Modules', 'Appx', 'Appx.psd1'))

$FamilyName = 'Microsoft.Winget.Source_8wekyb3d8bbwe'
$Publisher = 'CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, S=Washington, C=US'

$PackageId = [Environment]::GetEnvironmentVariable('TARNWICK_WINGET_PACKAGE_ID')
if ([string]::IsNullOrEmpty($PackageId) -or $PackageId -cnotmatch '^[A-Za-z0-9][A-Za-z0-9._+-]{0,199}\z') {
    throw 'Invalid package identity'
}

$Installed = @(Get-AppxPackage -Name 'Microsoft.Winget.Source')
if ($Installed.Count -ne 1 -or
    $Installed[0].PackageFamilyName -cne $FamilyName -or
    $Installed[0].Publisher -cne $Publisher -or
    [string]$Installed[0].SignatureKind -ne 'Store' -or
    [string]$Installed[0].Status -ne 'Ok') {
    throw 'Preserve an unknown or unpackaged source'
}
$Source = $Installed[0]

$IndexPath = [System.IO.Path]::Combine([string]$Source.InstallLocation, 'Public', 'index.db')
if (-not [System.IO.File]::Exists($IndexPath)) {
    throw 'Signed source index is missing'
}

# winsqlite3.dll is loaded from the system directory only, never from the
# current folder.
Add-Type -TypeDefinition @'
using System;
using System.Runtime.InteropServices;

public static class YuloWinGetSqlite
{
    const int SQLITE_OK = 0;
    const int SQLITE_ROW = 100;
    const int SQLITE_DONE = 101;

    [DefaultDllImportSearchPaths(DllImportSearchPath.System32)]
    [DllImport("winsqlite3.dll", CharSet = CharSet.Unicode, EntryPoint = "sqlite3_open16")]
    static extern int Open16(string path, out IntPtr db);
    [DefaultDllImportSearchPaths(DllImportSearchPath.System32)]
    [DllImport("winsqlite3.dll", EntryPoint = "sqlite3_close")]
    static extern int Close(IntPtr db);
    [DefaultDllImportSearchPaths(DllImportSearchPath.System32)]
    [DllImport("winsqlite3.dll", CharSet = CharSet.Unicode, EntryPoint = "sqlite3_prepare16_v2")]
    static extern int Prepare16(IntPtr db, string sql, int bytes, out IntPtr stmt, IntPtr tail);
    [DefaultDllImportSearchPaths(DllImportSearchPath.System32)]
    [DllImport("winsqlite3.dll", CharSet = CharSet.Unicode, EntryPoint = "sqlite3_bind_text16")]
    static extern int BindText16(IntPtr stmt, int index, string value, int bytes, IntPtr destructor);
    [DefaultDllImportSearchPaths(DllImportSearchPath.System32)]
    [DllImport("winsqlite3.dll", EntryPoint = "sqlite3_step")]
    static extern int Step(IntPtr stmt);
    [DefaultDllImportSearchPaths(DllImportSearchPath.System32)]
    [DllImport("winsqlite3.dll", EntryPoint = "sqlite3_column_text16")]
    static extern IntPtr ColumnText16(IntPtr stmt, int column);
    [DefaultDllImportSearchPaths(DllImportSearchPath.System32)]
    [DllImport("winsqlite3.dll", EntryPoint = "sqlite3_column_blob")]
    static extern IntPtr ColumnBlob(IntPtr stmt, int column);
    [DefaultDllImportSearchPaths(DllImportSearchPath.System32)]
    [DllImport("winsqlite3.dll", EntryPoint = "sqlite3_column_bytes")]
    static extern int ColumnBytes(IntPtr stmt, int column);
    [DefaultDllImportSearchPaths(DllImportSearchPath.System32)]
    [DllImport("winsqlite3.dll", EntryPoint = "sqlite3_finalize")]
    static extern int Finalize(IntPtr stmt);

    static readonly IntPtr Transient = new IntPtr(-1);

    public static string[] Lookup(string path, string id)
    {
        IntPtr db;
        if (Open16(path, out db) != SQLITE_OK)
        {
            if (db != IntPtr.Zero) Close(db);
            throw new Exception("Could not open signed source index");
        }
        IntPtr stmt = IntPtr.Zero;
        try
        {
            const string sql = "SELECT id, latest_version, hash FROM packages WHERE id = ? COLLATE NOCASE LIMIT 2";
            if (Prepare16(db, sql, -1, out stmt, IntPtr.Zero) != SQLITE_OK || stmt == IntPtr.Zero)
                throw new Exception("Unsupported signed source schema");
            if (BindText16(stmt, 1, id, -1, Transient) != SQLITE_OK)
                throw new Exception("Could not bind package identity");
            if (Step(stmt) != SQLITE_ROW)
                throw new Exception("Package identity is absent from signed source");
            string indexedId = Marshal.PtrToStringUni(ColumnText16(stmt, 0));
            string latest = Marshal.PtrToStringUni(ColumnText16(stmt, 1));
            IntPtr blob = ColumnBlob(stmt, 2);
            int length = ColumnBytes(stmt, 2);
            if (blob == IntPtr.Zero || length != 32)
                throw new Exception("Signed source hash is incomplete");
            byte[] hash = new byte[32];
            Marshal.Copy(blob, hash, 0, 32);
            if (Step(stmt) != SQLITE_DONE)
                throw new Exception("Package identity is ambiguous in signed source");
            string hex = BitConverter.ToString(hash).Replace("-", "").ToLowerInvariant();
            return new string[] { indexedId, latest, hex };
        }
        finally
        {
            if (stmt != IntPtr.Zero) Finalize(stmt);
            Close(db);
        }
    }
}
'@

try {
    $Row = [YuloWinGetSqlite]::Lookup($IndexPath, $PackageId)
} catch {
    $Inner = $_.Exception
    while ($Inner.InnerException) { $Inner = $Inner.InnerException }
    throw $Inner.Message
}

$Report = [ordered]@{
    status = 'passed'
    identity = $Source.PackageFamilyName
    signature_kind = [string]$Source.SignatureKind
    source_version = [string]$Source.Version
    package_id = $Row[0]
    latest_version = $Row[1]
    version_data_sha256 = $Row[2]
}
Write-Utf8Line (ConvertTo-Json -InputObject $Report -Compress)
exit 0
