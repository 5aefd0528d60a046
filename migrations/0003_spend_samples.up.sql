-- Spend over time: a row from a successful sync when the figures changed or
-- the profile's last sample is an hour old; removed with the profile.
CREATE TABLE SPEND_SAMPLES (
    PROFILE_ID UUID NOT NULL REFERENCES PROFILES (ID) ON DELETE CASCADE,
    SAMPLED_AT TIMESTAMPTZ NOT NULL,
    SPEND_USD  DOUBLE PRECISION NOT NULL,
    LIMIT_USD  DOUBLE PRECISION NOT NULL,
    PRIMARY KEY (PROFILE_ID, SAMPLED_AT)
);

-- Pruning removes the oldest rows of every profile.
CREATE INDEX SPEND_SAMPLES_SAMPLED_AT_IDX ON SPEND_SAMPLES (SAMPLED_AT);
