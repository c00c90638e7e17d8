// Cipher and compression hooks. (Placeholder until the defaults exist.)
#include "engine/data_engine.h"

namespace quiram {

std::vector<uint8_t> TDataEngine::CryptoInit(const uint8_t*, size_t) { return {}; }
void TDataEngine::EncryptBlock(uint8_t*, uint8_t*) {}
void TDataEngine::DecryptBlock(uint8_t*, uint8_t*) {}
void TDataEngine::CryptoReset(uint8_t*) {}
void TDataEngine::EncryptBuffer(uint8_t*, uint8_t*, size_t) {}
void TDataEngine::DecryptBuffer(uint8_t*, uint8_t*, size_t) {}
std::vector<uint8_t> TDataEngine::Compress(const uint8_t*, size_t, int) { return {}; }
std::vector<uint8_t> TDataEngine::Decompress(const uint8_t*, size_t) { return {}; }

}  // namespace quiram
