// Part encoders and their registry.
#include "coders/IdMessageCoder.h"

#include <mutex>
#include <utility>
#include <vector>

#include "coders/IdMessageCoderMIME.h"
#include "coders/IdMessageCoderUUE.h"
#include "coders/IdMessageCoderXXE.h"
#include "runtime/IdException.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {

class Registry {
  public:
    // The built-in encoders come first, in this order, whoever touches the registry first.
    Registry() {
        entries_.emplace_back("MIME", std::make_unique<TIdMessageEncoderInfoMIME>());
        entries_.emplace_back("UUE", std::make_unique<TIdMessageEncoderInfoUUE>());
        entries_.emplace_back("XXE", std::make_unique<TIdMessageEncoderInfoXXE>());
    }

    void Add(std::string_view name, std::unique_ptr<TIdMessageEncoderInfo> info) {
        const std::lock_guard<std::mutex> lock(mutex_);
        entries_.emplace_back(std::string(name), std::move(info));
    }

    TIdMessageEncoderInfo* Find(std::string_view name) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [entry_name, info] : entries_) {
            if (SameText(entry_name, name)) return info.get();
        }
        return nullptr;
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::unique_ptr<TIdMessageEncoderInfo>>> entries_;
};

// Created on first use (thread-safe) and destroyed at program end or library unload.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

// Fill the registry while the library loads, before any call can look an encoder up.
[[maybe_unused]] const bool registered_at_load = (TheRegistry(), true);

}  // namespace

void TIdMessageEncoder::EncodeFile(const std::string& path, TStream& dest) {
    TFileStream file(path, TFileStream::fmOpenRead);
    EncodeToStream(file, dest);
}

void TIdMessageEncoderInfo::PrepareMessage(TIdPreparableMessage& /*message*/) {}

std::unique_ptr<TIdMessageEncoder> TIdMessageEncoderInfo::CreateEncoder(TComponent* owner) const {
    if (encoder_class_ == nullptr) return nullptr;
    return encoder_class_(owner);
}

void TIdMessageEncoderList::RegisterEncoderInfo(std::string_view name,
                                                std::unique_ptr<TIdMessageEncoderInfo> info) {
    TheRegistry().Add(name, std::move(info));
}

TIdMessageEncoderInfo* TIdMessageEncoderList::FindEncoderInfo(std::string_view name) {
    TIdMessageEncoderInfo* info = TheRegistry().Find(name);
    if (info == nullptr) {
        throw EIdException("Message encoder not found: " + std::string(name));
    }
    return info;
}

}  // namespace korvalo
