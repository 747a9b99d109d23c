// Authenticode check of the companion installer.
#include "bridge-windows/setup_signature.h"

// wintrust.h before softpub.h, wincrypt.h before both.
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

#include <stdexcept>
#include <vector>

#include "bridge-windows/win_util.h"

namespace {

// The verification state lives until WTD_STATEACTION_CLOSE, on every path.
class TrustCheck {
 public:
  TrustCheck(HANDLE file, const std::wstring& path) {
    file_info_.cbStruct = sizeof file_info_;
    file_info_.pcwszFilePath = path.c_str();
    file_info_.hFile = file;
    data_.cbStruct = sizeof data_;
    data_.dwUIChoice = WTD_UI_NONE;
    data_.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data_.dwUnionChoice = WTD_CHOICE_FILE;
    data_.pFile = &file_info_;
    data_.dwStateAction = WTD_STATEACTION_VERIFY;
    data_.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    trusted_ = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_) == ERROR_SUCCESS;
  }
  ~TrustCheck() {
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
  }
  TrustCheck(const TrustCheck&) = delete;
  TrustCheck& operator=(const TrustCheck&) = delete;

  // The first signer's certificate of a trusted file, or none.
  PCCERT_CONTEXT signer() {
    if (!trusted_) return nullptr;
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data_.hWVTStateData);
    if (provider == nullptr) return nullptr;
    CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (signer == nullptr) return nullptr;
    CRYPT_PROVIDER_CERT* certificate = WTHelperGetProvCertFromChain(signer, 0);
    return certificate != nullptr ? certificate->pCert : nullptr;
  }

 private:
  GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_FILE_INFO file_info_{};
  WINTRUST_DATA data_{};
  bool trusted_ = false;
};

// The certificate's simple display name, or empty when it has none.
std::wstring display_name(PCCERT_CONTEXT certificate) {
  DWORD length = CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  if (length < 2) return {};  // the terminator alone
  std::vector<wchar_t> name(length);
  if (CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), length) != length) {
    return {};
  }
  return std::wstring(name.data(), length - 1);
}

}  // namespace

void setup_verify_signature(HANDLE file, const std::wstring& path, const std::string& publisher) {
  bool accepted = false;
  try {
    TrustCheck check(file, path);
    PCCERT_CONTEXT certificate = check.signer();
    // Exactly: a look-alike name in another letter case is another signer.
    accepted = certificate != nullptr && display_name(certificate) == win_util_utf8_to_wide(publisher);
  } catch (const std::exception&) {
    accepted = false;
  }
  if (!accepted)
    throw std::runtime_error("Ivrel Dazi setup does not have a trusted signature from the expected publisher.");
}
