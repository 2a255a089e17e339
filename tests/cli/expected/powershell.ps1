# powershell completion for my-tool
# Load it in the current session with:
#   my-tool completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName 'my-tool' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the cursor, without the program's name and the word being completed.
    $line = $CommandAst.Extent.ToString()
    if ($line.Length -gt $CursorPosition) { $line = $line.Substring(0, $CursorPosition) }
    $words = @(($line -split '\s+') | Where-Object { $_ -ne '' } | Select-Object -Skip 1)
    if ($WordToComplete -ne '' -and $words.Count -gt 0) {
        $words = @($words | Select-Object -First ($words.Count - 1))
    }
    # Before 7.3, PowerShell drops an empty argument to a native program.
    $current = $WordToComplete
    $version = $PSVersionTable.PSVersion
    if ($current -eq '' -and ($version.Major -lt 7 -or ($version.Major -eq 7 -and $version.Minor -lt 3) -or $PSNativeCommandArgumentPassing -eq 'Legacy')) {
        $current = '""'
    }

    $out = @(& 'my-tool' __complete @words $current 2>$null)
    if ($out.Count -eq 0 -or -not $out[-1].StartsWith(':')) { return }
    $directive = [int]$out[-1].Substring(1)
    $candidates = @($out | Select-Object -First ($out.Count - 1))
    if ($directive -band 1) { return '' }
    if ($candidates.Count -eq 0) {
        if ($directive -band 2) { return '' }
        return  # PowerShell completes file names itself
    }
    foreach ($candidate in $candidates) {
        $name, $description = $candidate -split "`t", 2
        if (-not $description) { $description = $name }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $description)
    }
}
