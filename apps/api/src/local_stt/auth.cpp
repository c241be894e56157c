#include "local_stt/auth.h"

#include "base/uuid.h"

#include <algorithm>

namespace local_stt {
namespace {

std::string simple_uuid() {
    std::string text = base::Uuid::random_v4().to_string();
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    return text;
}

}  // namespace

WorkerIdentity WorkerIdentity::generate() {
    WorkerIdentity identity;
    identity.capability = simple_uuid() + simple_uuid();
    identity.instance_id = simple_uuid() + simple_uuid();
    return identity;
}

std::string bearer_value(const WorkerIdentity& identity) { return "Bearer " + identity.capability; }

}  // namespace local_stt
