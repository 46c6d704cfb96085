-- The schedule shared by every replica of the service.

CREATE TABLE vesk_timers (
    name            text PRIMARY KEY,
    task            text NOT NULL,
    payload         json,
    kind            text NOT NULL CHECK (kind IN ('cron', 'every', 'after', 'at')),
    cron            text,
    seconds         numeric(20, 0),
    at              timestamptz,
    timezone        text NOT NULL,
    max_attempts    bigint NOT NULL,
    -- Bumped when a creation replaces the definition: runs of an older
    -- generation no longer bring the next occurrence.
    generation      bigint NOT NULL DEFAULT 1,
    created_at      timestamptz NOT NULL,
    updated_at      timestamptz NOT NULL
);

-- Fencing tokens: strictly increasing across replicas (no cached ranges,
-- which would let a later claim get a smaller token).
CREATE SEQUENCE vesk_fencing_tokens CACHE 1;

CREATE TABLE vesk_runs (
    id              text PRIMARY KEY,
    timer_name      text NOT NULL REFERENCES vesk_timers (name) ON DELETE CASCADE,
    generation      bigint NOT NULL,
    -- The occurrence this run is for; with the timer and generation it makes
    -- each occurrence one row, whichever replica inserts it first.
    nominal_at      timestamptz NOT NULL,
    task            text NOT NULL,
    payload         json,
    state           text NOT NULL CHECK (state IN ('queued', 'leased', 'succeeded', 'dead', 'superseded')),
    attempt         bigint NOT NULL DEFAULT 1,
    max_attempts    bigint NOT NULL,
    due_at          timestamptz NOT NULL,
    fencing_token   bigint,
    worker_id       text,
    leased_at       timestamptz,
    lease_until     timestamptz,
    error           text,
    created_at      timestamptz NOT NULL,
    finished_at     timestamptz,
    UNIQUE (timer_name, generation, nominal_at)
);
CREATE INDEX vesk_runs_queued ON vesk_runs (due_at) WHERE state = 'queued';
CREATE INDEX vesk_runs_leased ON vesk_runs (lease_until) WHERE state = 'leased';
CREATE INDEX vesk_runs_open_by_timer ON vesk_runs (timer_name, due_at) WHERE state IN ('queued', 'leased');

-- Every attempt of every run: what the timers' history and status are made
-- of, and what tells a repeated report from a stale one.
CREATE TABLE vesk_attempts (
    run_id          text NOT NULL REFERENCES vesk_runs (id) ON DELETE CASCADE,
    fencing_token   bigint NOT NULL,
    timer_name      text NOT NULL,
    attempt         bigint NOT NULL,
    worker_id       text NOT NULL,
    started_at      timestamptz NOT NULL,
    finished_at     timestamptz,
    outcome         text CHECK (outcome IN ('succeeded', 'failed', 'lease expired')),
    error           text,
    -- After a failure: when the next attempt is due, or null when the run
    -- died with this one.
    retry_at        timestamptz,
    PRIMARY KEY (run_id, fencing_token)
);
CREATE INDEX vesk_attempts_by_timer ON vesk_attempts (timer_name, started_at);
CREATE INDEX vesk_attempts_finished_by_timer ON vesk_attempts (timer_name, finished_at)
    WHERE finished_at IS NOT NULL;

-- Changes of the timers themselves (created, replaced), for their history.
CREATE TABLE vesk_events (
    id              bigserial PRIMARY KEY,
    timer_name      text NOT NULL,
    ts              timestamptz NOT NULL,
    event           json NOT NULL
);
CREATE INDEX vesk_events_by_timer ON vesk_events (timer_name, id);

CREATE TABLE vesk_workers (
    worker_id       text PRIMARY KEY,
    tasks           text[] NOT NULL,
    lease_seconds   bigint NOT NULL,
    registered_at   timestamptz NOT NULL,
    seen_at         timestamptz NOT NULL
);

-- The delay before the retry that follows failed attempt n: 30 s doubling
-- per attempt, at most one hour.
CREATE FUNCTION vesk_backoff(n bigint) RETURNS interval
LANGUAGE sql IMMUTABLE STRICT AS $$
    SELECT make_interval(secs => LEAST(3600, 30 * power(2::numeric, LEAST(GREATEST(n - 1, 0), 62))))
$$;
