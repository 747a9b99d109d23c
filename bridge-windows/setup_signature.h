// Whether a downloaded installer carries a valid Authenticode signature whose
// signer is the expected publisher, checked with WinVerifyTrust through the
// open file. Nothing here downloads, holds or runs the file.
#pragma once

#include <windows.h>

#include <string>

// Throws "Ivrel Dazi setup does not have a trusted signature from the
// expected publisher." unless the signature is trusted and the first signer's
// certificate has exactly `publisher` (UTF-8) as its simple display name.
void setup_verify_signature(HANDLE file, const std::wstring& path, const std::string& publisher);
