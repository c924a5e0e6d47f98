"""The installed python-can interface: `cmake --install` puts the package
and its entry-point metadata into <prefix>/lib/python3/dist-packages, where
python-can finds interface "vexocan" and the package finds
<prefix>/lib/libvexohost.so.1."""

import os
import subprocess
import sys

import pytest

SCRIPT = """
import sys, can, vexocan_can, vexocan_can._capi as capi
assert vexocan_can.__file__.startswith(sys.argv[1]), vexocan_can.__file__
assert capi.library()._name.startswith(sys.argv[2]), capi.library()._name
with can.Bus(interface="vexocan", host="127.0.0.1", port=int(sys.argv[3])) as a, \\
     can.Bus(interface="vexocan", host="127.0.0.1", port=int(sys.argv[3])) as b:
    a.send(can.Message(arbitration_id=0x5A5, is_extended_id=False, data=b"\\x5a"))
    m = b.recv(5)
    print(hex(m.arbitration_id), m.data.hex())
"""


def test_installed_copy(sim, tmp_path):
    build = os.environ.get("VEXO_BUILD_DIR", "")
    cmake = os.environ.get("VEXO_CMAKE", "cmake")
    if not os.path.isdir(build):
        pytest.fail(f"VEXO_BUILD_DIR does not name the build tree: {build!r}")
    prefix = tmp_path / "prefix"
    subprocess.run([cmake, "--install", build, "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL, timeout=120)
    site = prefix / "lib" / "python3" / "dist-packages"
    assert (site / "vexocan_can-" f"{_version(build)}.dist-info" / "entry_points.txt").read_text() == (
        "[can.interface]\nvexocan = vexocan_can.bus:VexocanBus\n")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VEXOCAN_LIBVEXOHOST")}
    env["PYTHONPATH"] = str(site)
    out = subprocess.run([sys.executable, "-c", SCRIPT, str(site), str(prefix / "lib"), str(sim.port)],
                         env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0x5a5", "5a"]


def _version(build):
    names = [n for n in os.listdir(os.path.join(build, "python")) if n.endswith(".dist-info")]
    assert len(names) == 1, names
    return names[0][len("vexocan_can-"):-len(".dist-info")]
