#include "winservice/service.h"
#include "winservice/systemd.h"

namespace ostrel::winservice {

base::Result<std::string> systemdQuote(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return base::fail("cannot write a control character into a systemd unit");
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  out += '"';
  return out;
}

base::Result<std::string> systemdUnitText(const std::string& programPath, const std::string& configPath,
                                          const std::string& dataFolder, UnitOrigin origin) {
  auto program = systemdQuote(programPath);
  if (!program) return base::fail(program.error());
  auto config = systemdQuote(configPath);
  if (!config) return base::fail(config.error());
  auto data = systemdQuote(dataFolder);
  if (!data) return base::fail(data.error());
  std::string unit;
  unit += origin == UnitOrigin::package
              ? "# Installed by the package ostrel; the package manager updates and removes it.\n"
              : "# Written by \"ostrel-service service install\"; \"ostrel-service service uninstall\" removes it.\n";
  unit += "[Unit]\n";
  unit += std::string("Description=") + kDisplayName + "\n";
  unit += "After=network.target\n";
  unit += "\n[Service]\n";
  unit += "Type=simple\n";
  unit += "ExecStart=" + *program + " service run -config " + *config + "\n";
  unit += "Restart=on-failure\n";
  unit += "RestartSec=2s\n";
  unit += "UMask=0077\n";
  // The baseline is the one file the engine writes; the configuration is only read.
  if (dataFolder == "/var/lib/ostrel") {
    unit += "StateDirectory=ostrel\n";
    unit += "StateDirectoryMode=0700\n";
  } else {
    unit += "ReadWritePaths=-" + *data + "\n";
  }
  // Where a fleet reads from it: the event log in /var/log/ostrel, and ostrel.prom in
  // the folder of Debian's node_exporter textfile collector, when there is one.
  unit += "LogsDirectory=ostrel\n";
  unit += "ReadWritePaths=-/var/lib/prometheus/node-exporter\n";
  unit += "NoNewPrivileges=yes\n";
  unit += "ProtectSystem=strict\n";
  unit += "ProtectHome=read-only\n";
  unit += "PrivateTmp=yes\n";
  unit += "PrivateDevices=yes\n";
  unit += "ProtectKernelTunables=yes\n";
  unit += "ProtectKernelModules=yes\n";
  unit += "ProtectKernelLogs=yes\n";
  unit += "ProtectControlGroups=yes\n";
  unit += "ProtectClock=yes\n";
  unit += "ProtectHostname=yes\n";
  unit += "RestrictNamespaces=yes\n";
  unit += "RestrictRealtime=yes\n";
  unit += "RestrictSUIDSGID=yes\n";
  unit += "LockPersonality=yes\n";
  unit += "MemoryDenyWriteExecute=yes\n";
  unit += "SystemCallArchitectures=native\n";
  // Netlink for the socket tables and for nft; Unix and IP for everything else.
  unit += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
  // Socket owners of every user (their /proc entries), ending a process of any user,
  // the firewall (nft inherits it; also the cgroup hooks of the socket events), an
  // address on a port below 1024, and loading the socket events' own BPF program with
  // its tracepoint (CAP_BPF, CAP_PERFMON).
  unit +=
      "CapabilityBoundingSet=CAP_SYS_PTRACE CAP_DAC_READ_SEARCH CAP_KILL CAP_NET_ADMIN CAP_NET_BIND_SERVICE CAP_BPF "
      "CAP_PERFMON\n";
  unit += "\n[Install]\n";
  unit += "WantedBy=multi-user.target\n";
  return unit;
}

uint32_t systemdStateNumber(std::string_view activeState) {
  if (activeState == "active" || activeState == "reloading") return kStateRunning;
  if (activeState == "activating") return kStateStartPending;
  if (activeState == "deactivating") return kStateStopPending;
  if (activeState == "inactive" || activeState == "failed") return kStateStopped;
  return 0;
}

}  // namespace ostrel::winservice
