-- Where the month's spend is heading, as of the last successful sync: kept
-- with the figures so a scrape reads it with the rest of the row.
-- SERIES_STARTED_AT: when this month's run of samples began (the month's
-- first sample, or the last one at which spend fell); the projection's
-- rate is taken over that run. NULL until the next sync works it out.
-- PROJECTED_UNTIL: the end of the month the projection is for.
ALTER TABLE PROFILES
    ADD COLUMN SERIES_STARTED_AT   TIMESTAMPTZ,
    ADD COLUMN PROJECTED_SPEND_USD DOUBLE PRECISION,
    ADD COLUMN PROJECTED_UNTIL     TIMESTAMPTZ;
