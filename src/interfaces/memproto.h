// The package's allocator-protocol module `tramsel.base.c_memproto` as the system binds it.
#pragma once

#include "kit/kit.h"
#include "runtime/allocator_protocol.h"

namespace memproto {

inline constexpr const char *MODULE = "tramsel.base.c_memproto";
inline constexpr Py_ssize_t MD_CONFIG_CONTEXT_SIZE = 48;
inline constexpr const char *BOOL_T = "bool";
inline const char *md_config_context_t() { return kit::mangled_object(MODULE, "MDConfigContext"); }

}  // namespace memproto
