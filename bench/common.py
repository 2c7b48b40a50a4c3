"""Helpers the whole-process benchmarks share: free loopback ports, what /proc says about
the daemon, and the station configuration they run it with (every host 127.0.0.1, every
port picked here, ASTERIX and the MLAT client off).

Scripts in bench/<folder>/ import it with
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    import common
"""

import os
import socket

PORT_KEYS = ("kxln", "feed", "beast_in", "raw_in", "beast_out", "raw_out", "sbs_out", "asterix", "uat")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def cpu_seconds(pid):
    """CPU time of all threads so far, in nanosecond resolution (schedstat), where
    utime+stime would count whole clock ticks."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def proc_status(pid, key, name="status"):
    """A figure of /proc/<pid>/<name> in kB ("VmRSS:", "VmHWM:" ...), 0 when absent or
    when the process is gone."""
    try:
        with open("/proc/%d/%s" % (pid, name)) as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kb(pid):
    return proc_status(pid, "VmRSS:")


def station_config(workdir, json_dir, source_port, mode="beast", overrides=None):
    """The configuration text and the ports it uses. overrides maps a section to the keys
    to set in it (a value of None removes the key; a section of None removes the
    section); new sections and keys go at the end."""
    ports = {k: free_port() for k in PORT_KEYS}
    sections = {
        "client": {"key": "", "pid": f"{workdir}/skyvane.pid", "json_dir": json_dir, "network_mode": "true",
                   "dump_closed": "true", "kxln_closed": "true", "kxln_port": ports["kxln"]},
        "server": {"a_host": "127.0.0.1", "a_port": ports["feed"]},
        "network": {"external_host": "127.0.0.1", "external_port": source_port, "mode": mode,
                    "beast_input_port": ports["beast_in"], "intern_port": ports["raw_in"],
                    "beast_output_port": ports["beast_out"], "raw_output_port": ports["raw_out"],
                    "sbs_output_port": ports["sbs_out"]},
        "asterix": {"enabled": "0", "host": "127.0.0.1", "port": ports["asterix"]},
        "mlat": {"autostart_mlat": "0"},
        "dump978": {"dump978_port": ports["uat"]},
    }
    for name, keys in (overrides or {}).items():
        if keys is None:
            sections.pop(name, None)
            continue
        section = sections.setdefault(name, {})
        for k, v in keys.items():
            if v is None:
                section.pop(k, None)
            else:
                section[k] = v
    text = "".join(f"[{name}]\n" + "".join(f"{k}={v}\n" for k, v in keys.items()) for name, keys in sections.items())
    return text, ports


def write_station_config(path, workdir, json_dir, source_port, mode="beast", overrides=None):
    text, ports = station_config(workdir, json_dir, source_port, mode, overrides)
    with open(path, "w") as f:
        f.write(text)
    return ports
