-- A profile's own alert thresholds (percentages of its limit); NULL: the default set.
ALTER TABLE PROFILES ADD COLUMN ALERT_THRESHOLDS DOUBLE PRECISION[];

-- One row per profile, month and threshold crossed: the uniqueness rule makes
-- racing syncs (a manual and a scheduled one, two instances) record it once.
CREATE TABLE ALERT_EVENTS (
    ID                UUID PRIMARY KEY,
    PROFILE_ID        UUID NOT NULL REFERENCES PROFILES (ID) ON DELETE CASCADE,
    PERIOD_START      DATE NOT NULL,
    THRESHOLD_PERCENT DOUBLE PRECISION NOT NULL,
    USAGE_PERCENT     DOUBLE PRECISION NOT NULL,
    SPEND_USD         DOUBLE PRECISION NOT NULL,
    LIMIT_USD         DOUBLE PRECISION NOT NULL,
    FIRED_AT          TIMESTAMPTZ NOT NULL,
    STATE             TEXT NOT NULL
        CHECK (STATE IN ('pending', 'delivered', 'failed', 'superseded', 'recorded')),
    ATTEMPTS          INTEGER NOT NULL DEFAULT 0,
    NEXT_ATTEMPT_AT   TIMESTAMPTZ,
    LAST_ERROR        TEXT NOT NULL DEFAULT '',
    UNIQUE (PROFILE_ID, PERIOD_START, THRESHOLD_PERCENT)
);

-- The delivery loop looks for pending events by the time they are due.
CREATE INDEX ALERT_EVENTS_DUE_IDX ON ALERT_EVENTS (NEXT_ATTEMPT_AT) WHERE STATE = 'pending';
-- The listing: newest first.
CREATE INDEX ALERT_EVENTS_FIRED_AT_IDX ON ALERT_EVENTS (FIRED_AT DESC);
