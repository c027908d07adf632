/*
 * Names nftables as this machine's firewall in builds that link this file.
 */
#include "actions/firewall_platform.h"

namespace ostrel::actions {

const FirewallPlatform& hostFirewall() { return nftablesFirewall(); }

}  // namespace ostrel::actions
