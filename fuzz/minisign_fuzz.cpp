// minisign's public key and signature readers, each against a real counterpart: a key and a
// signature of kMessage made once with the minisign tool (its secret key was not kept). The first
// input byte chooses: bit 0 clear, the input is the public key; set, the signature. Bit 1 clear,
// the rest is the file's text, which the target writes in base64 as the update settings and the
// manifest carry it; set, the rest is that base64 value as given, for the decoder's faults.
#include <array>
#include <string>

#include "check.hpp"
#include "updater/base64.hpp"
#include "updater/minisign.hpp"

using quelm::fuzz::require;

namespace {

constexpr std::string_view kMessage = "quelm fuzz\n";
constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key 543E09CF051D22A2\n"
    "RWSiIh0Fzwk+VJuJIeRAHvEC/HGtdGLKkcOLOhyTWS4nWZrF9l+BCOwm\n";
constexpr std::string_view kSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUSiIh0Fzwk+VJl49m/k5BeBFllFs9NRughgzy8HY5cwWr1W4sMQ9mBcZo/zacJzzlvKylfLQ1FO6p6OmEhS/"
    "EjdOPA94sOA"
    "IQY=\n"
    "trusted comment: timestamp:0 file:msg\n"
    "jDPaMWDdrTIEVM+uHCdMtNh1Vy1cplVTplwzMNxZSBMs+bXLHruwBT/1fr3A3qu6WKq1ZBjwz3W7czGCPd+BBQ==\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool signature_given = (data[0] & 1) != 0;
  const bool encoded = (data[0] & 2) != 0;
  const std::string_view rest = quelm::fuzz::as_text(data + 1, size - 1);
  const std::string value = encoded ? std::string(rest) : quelm::updater::encode_base64(rest);

  const std::string key = signature_given ? quelm::updater::encode_base64(kPublicKey) : value;
  const std::string signature = signature_given ? value : quelm::updater::encode_base64(kSignature);
  const auto message = std::as_bytes(std::span(kMessage));
  const auto verified = quelm::updater::verify_minisign_signature(
      {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}, key, signature);
  if (value == (signature_given ? quelm::updater::encode_base64(kSignature)
                                : quelm::updater::encode_base64(kPublicKey))) {
    require(verified.has_value(), "the tool's own files verify");
  }
  require(verified || !verified.error().empty(), "a failure has a text");
  return 0;
}
