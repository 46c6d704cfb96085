-- A claim looks for the earliest due run of each of the worker's tasks: one
-- ordered index range per task, so that it reads one entry, not every run
-- that is due.
DROP INDEX vesk_runs_queued;
CREATE INDEX vesk_runs_queued_by_task ON vesk_runs (task, due_at) WHERE state = 'queued';
