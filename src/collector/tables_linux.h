#pragma once
// The Linux table source beyond systemTableSource(): one with owner memory of its own,
// so that a first capture (nothing learned yet) can be measured and tested on demand.

#include <cstdint>
#include <memory>

#include "collector/table_source.h"

namespace ostrel::collector {

std::unique_ptr<TableSource> newLinuxTableSource();

// The kernel's TCP state numbers (include/net/tcp_states.h) as ours.
TcpState linuxTcpState(uint8_t linuxState);

}  // namespace ostrel::collector
