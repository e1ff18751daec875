"""Fixtures for the end-to-end tests: a simulator per test (one certificate per session), and
the tool run once against it with a mode-600 configuration."""

import pytest

import simulator as simulator_module
from harness import Simulator, run_binary, write_config

@pytest.fixture(scope="session")
def certificate(tmp_path_factory):
    """One self-signed certificate (localhost and 127.0.0.1) for every simulator of the session."""
    d = tmp_path_factory.mktemp("cert")
    return simulator_module.make_certificate(str(d), ["localhost"])


@pytest.fixture
def make_sim(tmp_path, certificate):
    started = []

    def make(**kwargs):
        if "dns" not in kwargs:
            kwargs.setdefault("cert", certificate[0])
            kwargs.setdefault("key", certificate[1])
        s = Simulator(tmp_path / f"sim{len(started)}", **kwargs)
        started.append(s)
        return s
    yield make
    for s in started:
        s.stop()


@pytest.fixture
def sim(make_sim):
    return make_sim()


@pytest.fixture
def tool(tmp_path):
    """tool(sim, value=..., rule_id=..., cacert=True, insecure=False, host=None, auth_type=...,
    sections=None, args=None, env=None): writes a mode-600 configuration for the simulator and
    runs the tool once."""
    counter = [0]

    def run(sim, value="example.com", rule_id=1, cacert=True, insecure=False, host=None,
            auth_type="local", sections=None, args=None, env=None):
        counter[0] += 1
        config = write_config(tmp_path / f"config{counter[0]}.ini", host or sim.host, auth_type,
                              sections)
        argv = ["--config", config, "--id", str(rule_id), "--value", value]
        if cacert is True:
            argv += ["--cacert", sim.cert]
        elif cacert:
            argv += ["--cacert", cacert]
        if insecure:
            argv += ["--insecure"]
        argv += args or []
        return run_binary(argv, env=env)
    return run
