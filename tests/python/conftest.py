"""Shared fixtures for the Python tests."""

from service import service, service_process  # noqa: F401 - fixtures for the client tests

import pytest

from postgres import Cluster


@pytest.fixture(scope="session")
def postgres_cluster():
    """A private PostgreSQL server for the whole session."""
    cluster = Cluster()
    yield cluster
    cluster.stop()
