#pragma once
// The identity of one worker start: a capability the engine presents as its bearer value, and an
// instance id the worker echoes on every answer. Given to the worker only on its standard input.
#include <string>

namespace local_stt {

struct WorkerIdentity {
    std::string capability;   // 64 lowercase hexadecimal digits
    std::string instance_id;  // 64 lowercase hexadecimal digits, drawn independently

    // Two random version-4 UUIDs in simple form, one after the other, for each field.
    static WorkerIdentity generate();
    // Exactly what the worker reads: capability, "\n", instance id, "\n".
    std::string stdin_bytes() const { return capability + "\n" + instance_id + "\n"; }
    bool operator==(const WorkerIdentity&) const = default;
};

// The value of the Authorization header: "Bearer " and the capability.
std::string bearer_value(const WorkerIdentity& identity);

}  // namespace local_stt
