"""vesk-server: the scheduling service that `vesk.Client` creates timers on
and `vesk.Worker` takes runs from, with its state in PostgreSQL so that any
number of replicas share one schedule. Run it as `vesk-server` or
`python -m vesk_server`."""
