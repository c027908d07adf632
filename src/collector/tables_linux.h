#pragma once
// The Linux table source beyond systemTableSource(): one with owner memory of its own,
// so that a first capture (nothing learned yet) can be measured and tested on demand.

#include <cstdint>
#include <memory>
#include <string>

#include "collector/table_source.h"

namespace ostrel::collector {

std::unique_ptr<TableSource> newLinuxTableSource();

// The kernel's TCP state numbers (include/net/tcp_states.h) as ours.
TcpState linuxTcpState(uint8_t linuxState);

// The name of an interface by its index; empty for 0 or one that is gone.
std::string linuxDeviceName(uint32_t index);

}  // namespace ostrel::collector
