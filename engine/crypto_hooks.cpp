// The engine's cipher and compression operations. Each runs the handler
// installed in Handlers() when there is one, else the built-in default:
// Blowfish CBC over the context layout of support/blowfish.h, and zlib
// streams. The buffer operations are built on the block hooks, so a replaced
// block cipher serves them too.
#include <cerrno>

#include "engine/data_engine.h"
#include "engine/encipher_run.h"
#include "support/blowfish.h"
#include "support/compression.h"

namespace quiram {

std::vector<uint8_t> TDataEngine::CryptoInit(const uint8_t* key, size_t key_len) {
  // A failing handler's error passes on: the caller keeps no context then.
  if (handlers_.CryptoInit) return handlers_.CryptoInit(key, key_len);
  std::vector<uint8_t> context(kCipherContextSize);
  BlowfishInitContext(context.data(), key, key_len);
  return context;
}

void TDataEngine::EncryptBlock(uint8_t* context, uint8_t* block) {
  if (handlers_.EncryptBlock) {
    handlers_.EncryptBlock(context, block);
  } else {
    BlowfishCbcEncryptBlock(context, block);
  }
}

void TDataEngine::DecryptBlock(uint8_t* context, uint8_t* block) {
  if (handlers_.DecryptBlock) {
    handlers_.DecryptBlock(context, block);
  } else {
    BlowfishCbcDecryptBlock(context, block);
  }
}

void TDataEngine::CryptoReset(uint8_t* context) {
  if (handlers_.CryptoReset) {
    handlers_.CryptoReset(context);
  } else {
    BlowfishResetChain(context);
  }
}

namespace {

// Applies `step` to every whole 8-byte block of the buffer; the tail of
// fewer than 8 bytes stays as it is. The chaining value is reset afterwards on
// every path, so each buffer is a unit of its own.
template <typename Step>
void ForEachBlock(TDataEngine& engine, uint8_t* context, uint8_t* buffer, size_t length,
                  Step step) {
  try {
    for (size_t pos = 0; pos + kBlowfishBlockSize <= length; pos += kBlowfishBlockSize) {
      step(context, buffer + pos);
    }
  } catch (...) {
    try {
      engine.CryptoReset(context);
    } catch (...) {
      // The first error is the one the caller needs to see.
    }
    throw;
  }
  engine.CryptoReset(context);
}

}  // namespace

// With the built-in block cipher the whole buffer goes to the cipher in one
// call (the same bytes as block by block), or to the open encipher run of the
// thread, which enciphers it with others; a replaced block hook is called
// once per block.
void TDataEngine::EncryptBuffer(uint8_t* context, uint8_t* buffer, size_t length) {
  if (!handlers_.EncryptBlock) {
    if (!handlers_.CryptoReset && TEncipherRun::Defer(context, buffer, length)) return;
    BlowfishCbcEncryptBuffer(context, buffer, length);
    CryptoReset(context);
    return;
  }
  ForEachBlock(*this, context, buffer, length,
               [this](uint8_t* ctx, uint8_t* block) { EncryptBlock(ctx, block); });
}

void TDataEngine::DecryptBuffer(uint8_t* context, uint8_t* buffer, size_t length) {
  if (!handlers_.DecryptBlock) {
    BlowfishCbcDecryptBuffer(context, buffer, length);
    CryptoReset(context);
    return;
  }
  ForEachBlock(*this, context, buffer, length,
               [this](uint8_t* ctx, uint8_t* block) { DecryptBlock(ctx, block); });
}

// Any failure, whether zlib's, an allocation's or a handler's exception,
// becomes the one engine error of the operation; the inner error is dropped.
std::vector<uint8_t> TDataEngine::Compress(const uint8_t* in, size_t in_len, int level) {
  std::vector<uint8_t> out;
  bool ok = false;
  try {
    if (handlers_.Compress) {
      out = handlers_.Compress(in, in_len, level);
      ok = true;
    } else {
      ok = ZlibCompress(in, in_len, level, out);
    }
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    std::vector<uint8_t>().swap(out);
    errno = 0;  // a stale platform error says nothing about this failure
    RaiseError(QUIRAM_COMPRESS);
  }
  return out;
}

std::vector<uint8_t> TDataEngine::Decompress(const uint8_t* in, size_t in_len) {
  std::vector<uint8_t> out;
  bool ok = false;
  try {
    if (handlers_.Decompress) {
      out = handlers_.Decompress(in, in_len);
      ok = true;
    } else {
      ok = ZlibDecompress(in, in_len, out);
    }
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    std::vector<uint8_t>().swap(out);
    errno = 0;
    RaiseError(QUIRAM_UNCOMPRESS);
  }
  return out;
}

}  // namespace quiram
