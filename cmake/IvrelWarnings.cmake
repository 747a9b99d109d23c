# Warnings for everything we compile. Deprecated OpenSSL calls are errors so
# no RSA_/EC_KEY_/HMAC_/DH_ low-level interface slips in.
add_compile_options(
  -Wall -Wextra
  -Werror=deprecated-declarations
  -Wno-unused-parameter
  -Wno-missing-field-initializers)
add_compile_definitions(OPENSSL_API_COMPAT=30000)
add_compile_definitions(_GNU_SOURCE)
