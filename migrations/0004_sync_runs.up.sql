-- Scheduled sync runs, claimed by whichever instance inserts the tick's row
-- first: instances that share the database sync each tick once in all.
CREATE TABLE SYNC_RUNS (
    SCHEDULED_FOR TIMESTAMPTZ PRIMARY KEY,
    CLAIMED_BY    TEXT NOT NULL,
    CLAIMED_AT    TIMESTAMPTZ NOT NULL,
    FINISHED_AT   TIMESTAMPTZ,
    OK_COUNT      INTEGER NOT NULL DEFAULT 0,
    FAILED_COUNT  INTEGER NOT NULL DEFAULT 0
);

-- A claim looks for runs still going.
CREATE INDEX SYNC_RUNS_UNFINISHED_IDX ON SYNC_RUNS (CLAIMED_AT) WHERE FINISHED_AT IS NULL;
