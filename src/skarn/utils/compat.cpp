/*
 * Reports TLS as available once the interpreter's ssl module loads, and otherwise goes by
 * libcurl's own feature bits.
 */
#include "skarn/utils/compat.h"

#include <curl/curl.h>

#include "skarn/interpreter/sysconfig.h"

namespace skarn::utils {

bool has_tls() {
  if (interpreter::sysconfig::ssl_module_loadable()) return true;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && (info->features & CURL_VERSION_SSL) != 0;
}

}  // namespace skarn::utils
