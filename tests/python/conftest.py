"""Shared fixtures for the Python tests."""

from service import service, service_process  # noqa: F401 - fixtures for the client tests

import pytest

from postgres import Cluster, vesk_server


@pytest.fixture(scope="session")
def postgres_cluster():
    """A private PostgreSQL server for the whole session."""
    cluster = Cluster()
    yield cluster
    cluster.stop()


@pytest.fixture
def database(postgres_cluster):
    """A fresh database on the session's server, migrated."""
    url = postgres_cluster.new_database()
    done = vesk_server("migrate", "--database", url)
    assert done.returncode == 0, done.stderr
    return url
