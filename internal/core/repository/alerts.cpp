/*
 * Keeps each profile's synced figures, spend samples and alert events in the database, with one
 * fixed statement per operation. StoreFigures writes the figures, a sample, the projection and the
 * newly crossed events in one round trip and returns those events. A worker then takes pending
 * events one at a time with ClaimDueAlert, which leases each by moving NEXT_ATTEMPT_AT ahead, and
 * settles it with FinishAlert; NextAlertDue reports the earliest due time of any pending event.
 * Three statements return events in one column order, read by one scanner. Repository's alert
 * methods forward to this store and prefix any failure with the store call's name.
 */
#include "internal/core/repository/dbo/profile.hpp"
#include "internal/core/repository/repository.hpp"

namespace quotarium::repository {

namespace errors = platform::errors;
namespace sql = platform::sql;

namespace {

// The figures as UpdateQuota stores them, and in the same statement a spend
// sample (when the figures changed or the last sample is an hour old), the
// month-end projection as of this sync, and the planned events that this
// profile, period and threshold do not have yet.
// The projection is the history's (domain::Project) taken at this sync from
// the samples with this one: the rate over the month's run of samples in the
// last 168 hours, none under 6 hours of run or with no limit. The run's start
// is kept on the row (a fall in spend or the month's first sample starts it
// anew), so nothing here reads more than a few index entries; a row without
// it (stored before it was kept) works it out once from the month's samples.
// Racing statements on one profile wait for each other's row lock; the
// uniqueness rule then keeps the second from recording anything twice.
const char* const kStoreFigures = R"(
WITH prev AS (
  SELECT ID, SERIES_STARTED_AT FROM PROFILES WHERE NAME = $6
), last AS (
  SELECT s.SAMPLED_AT, s.SPEND_USD, s.LIMIT_USD FROM prev CROSS JOIN LATERAL (
    SELECT SAMPLED_AT, SPEND_USD, LIMIT_USD FROM SPEND_SAMPLES WHERE PROFILE_ID = prev.ID
    ORDER BY SAMPLED_AT DESC LIMIT 1) s
), due AS (
  SELECT NOT EXISTS (SELECT 1 FROM last WHERE SPEND_USD = $1 AND LIMIT_USD = $2
                                          AND SAMPLED_AT > $4::timestamptz - interval '1 hour') AS yes
), run AS MATERIALIZED (
  SELECT CASE WHEN due.yes AND NOT EXISTS (SELECT 1 FROM last WHERE SAMPLED_AT >= $11::timestamptz AND SPEND_USD <= $1)
              THEN $4::timestamptz
              ELSE coalesce(prev.SERIES_STARTED_AT,
                            (SELECT coalesce(max(SAMPLED_AT) FILTER (WHERE fell), min(SAMPLED_AT))
                             FROM (SELECT s.SAMPLED_AT, s.SPEND_USD < lag(s.SPEND_USD) OVER (ORDER BY s.SAMPLED_AT) AS fell
                                   FROM SPEND_SAMPLES s WHERE s.PROFILE_ID = prev.ID
                                     AND s.SAMPLED_AT >= $11::timestamptz AND s.SAMPLED_AT <= $4) w))
         END AS started,
         CASE WHEN due.yes THEN $4::timestamptz ELSE (SELECT SAMPLED_AT FROM last) END AS current_at
  FROM prev, due
), base AS MATERIALIZED (
  SELECT run.started, run.current_at, coalesce(f.SAMPLED_AT, run.current_at) AS at, coalesce(f.SPEND_USD, $1) AS spend
  FROM run CROSS JOIN prev LEFT JOIN LATERAL (
    SELECT s.SAMPLED_AT, s.SPEND_USD FROM SPEND_SAMPLES s
    WHERE s.PROFILE_ID = prev.ID AND s.SAMPLED_AT >= greatest(run.started, $4::timestamptz - interval '168 hours')
      AND s.SAMPLED_AT <= $4 ORDER BY s.SAMPLED_AT LIMIT 1) f ON true
), p AS (
  UPDATE PROFILES SET MONTHLY_SPEND_USD = $1, MONTHLY_LIMIT_USD = $2, USAGE_PERCENT = $3, LAST_SYNC = $4,
         LAST_SYNC_ERROR = $5, UPDATED_AT = $4, SERIES_STARTED_AT = base.started, PROJECTED_UNTIL = $12::timestamptz,
         PROJECTED_SPEND_USD =
           CASE WHEN $2 > 0 AND base.current_at >= $11::timestamptz AND base.current_at - base.started >= interval '6 hours'
                THEN $1 + CASE WHEN base.current_at > base.at
                               THEN ($1 - base.spend) / extract(epoch FROM base.current_at - base.at)::float8
                               ELSE 0 END
                          * greatest(extract(epoch FROM $12::timestamptz - $4::timestamptz)::float8, 0)
           END
  FROM base WHERE NAME = $6 RETURNING ID, ENABLED, ACCOUNT_ID
), sample AS (
  INSERT INTO SPEND_SAMPLES (PROFILE_ID, SAMPLED_AT, SPEND_USD, LIMIT_USD)
  SELECT p.ID, $4, $1, $2 FROM p, due WHERE due.yes
  ON CONFLICT DO NOTHING
), crossed AS (
  SELECT x.id, x.t FROM p, unnest($7::uuid[], $8::float8[]) AS x(id, t)
  WHERE p.ENABLED AND NOT EXISTS (SELECT 1 FROM ALERT_EVENTS e
                                  WHERE e.PROFILE_ID = p.ID AND e.PERIOD_START = $9::date AND e.THRESHOLD_PERCENT = x.t)
)
INSERT INTO ALERT_EVENTS (ID, PROFILE_ID, PERIOD_START, THRESHOLD_PERCENT, USAGE_PERCENT, SPEND_USD, LIMIT_USD,
                          FIRED_AT, STATE, ATTEMPTS, NEXT_ATTEMPT_AT, LAST_ERROR)
SELECT c.id, p.ID, $9::date, c.t, $3, $1, $2, $4,
       CASE WHEN c.t = (SELECT max(t) FROM crossed) THEN $10 ELSE 'superseded' END, 0,
       CASE WHEN c.t = (SELECT max(t) FROM crossed) AND $10 = 'pending' THEN $4::timestamptz END, ''
FROM crossed c, p
ON CONFLICT DO NOTHING
RETURNING ID, PROFILE_ID, $6::text, (SELECT ACCOUNT_ID FROM p), PERIOD_START::text, THRESHOLD_PERCENT, USAGE_PERCENT,
          SPEND_USD, LIMIT_USD, FIRED_AT, STATE, ATTEMPTS, LAST_ERROR)";

// The thirteen columns every event read returns, in ScanEvent's order. kStoreFigures' RETURNING
// list keeps the same order, with the profile name passed in as $6, so a column added here must
// also be added there and in ScanEvent.
const char* const kEventColumns =
    "e.ID, e.PROFILE_ID, p.NAME, p.ACCOUNT_ID, e.PERIOD_START::text, e.THRESHOLD_PERCENT, e.USAGE_PERCENT, "
    "e.SPEND_USD, e.LIMIT_USD, e.FIRED_AT, e.STATE, e.ATTEMPTS, e.LAST_ERROR";

// Newest events come first, and within one sync the higher threshold comes first. An empty $1
// matches every profile, and $2 caps the row count.
const std::string kList = std::string("SELECT ") + kEventColumns +
                          " FROM ALERT_EVENTS e JOIN PROFILES p ON p.ID = e.PROFILE_ID"
                          " WHERE $1::text = '' OR p.NAME = $1"
                          " ORDER BY e.FIRED_AT DESC, e.THRESHOLD_PERCENT DESC LIMIT $2";

// Takes the earliest pending event whose NEXT_ATTEMPT_AT is at or before $1, and SKIP LOCKED lets
// concurrent workers each take a different row. The row stays pending with one more attempt and
// NEXT_ATTEMPT_AT moved to $2. A worker that never calls FinishAlert therefore leaves the event
// due again once the lease ends. Example: at 12:00 with a 5-minute lease, attempts go from 0 to 1
// and the next attempt is 12:05.
const std::string kClaim =
    std::string(
        "UPDATE ALERT_EVENTS e SET ATTEMPTS = e.ATTEMPTS + 1, NEXT_ATTEMPT_AT = $2 FROM PROFILES p"
        " WHERE e.ID = (SELECT ID FROM ALERT_EVENTS WHERE STATE = 'pending'"
        " AND NEXT_ATTEMPT_AT <= $1 ORDER BY NEXT_ATTEMPT_AT LIMIT 1 FOR UPDATE SKIP LOCKED)"
        " AND p.ID = e.PROFILE_ID RETURNING ") +
    kEventColumns;

// Sets state, next attempt and last error by ID, whatever state the event is in now.
const char* const kFinish = "UPDATE ALERT_EVENTS SET STATE = $2, NEXT_ATTEMPT_AT = $3, LAST_ERROR = $4 WHERE ID = $1";
// The earliest NEXT_ATTEMPT_AT among pending events, whether past or future.
const char* const kNextDue = "SELECT min(NEXT_ATTEMPT_AT) FROM ALERT_EVENTS WHERE STATE = 'pending'";
// A NULL $2 clears the list, so the profile uses the default set again.
const char* const kSetThresholds =
    "UPDATE PROFILES SET ALERT_THRESHOLDS = $2::float8[], UPDATED_AT = $3 WHERE NAME = $1";

// In the primary key's order: the samples come straight off the index, no sort.
const char* const kSamples =
    "SELECT p.NAME, s.SAMPLED_AT, s.SPEND_USD, s.LIMIT_USD FROM SPEND_SAMPLES s"
    " JOIN PROFILES p ON p.ID = s.PROFILE_ID WHERE s.SAMPLED_AT >= $1 AND ($2::text = '' OR p.NAME = $2)"
    " ORDER BY s.PROFILE_ID, s.SAMPLED_AT";
// Removes samples older than $1 for every profile at once.
const char* const kPrune = "DELETE FROM SPEND_SAMPLES WHERE SAMPLED_AT < $1";

// Scans one row shaped like kEventColumns; the pointers follow that column order one for one.
Error ScanEvent(const sql::Rows& rows, domain::AlertEvent& e) {
  return rows.Scan({&e.ID, &e.ProfileID, &e.Profile, &e.AccountID, &e.PeriodStart, &e.ThresholdPercent, &e.UsagePercent,
                    &e.SpendUSD, &e.LimitUSD, &e.FiredAt, &e.State, &e.Attempts, &e.LastError});
}

// Drains every row into events. A failed query is passed on unchanged, and the first row that
// fails to scan ends the read with no partial result.
std::expected<std::vector<domain::AlertEvent>, Error> ReadEvents(std::expected<sql::Rows, Error> rows) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<domain::AlertEvent> out;
  while (rows->Next()) {
    domain::AlertEvent e;
    if (Error err = ScanEvent(*rows, e)) return std::unexpected(errors::Wrap("rows.Scan", err));
    out.push_back(std::move(e));
  }
  return out;
}

// Builds the array text for $7::uuid[] from each ID's String form: two IDs give "{a,b}", and none
// gives "{}".
std::string UUIDArray(const std::vector<zarntypes::UUID>& ids) {
  std::string out = "{";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + ids[i].String();
  return out + "}";
}

// Holds only the shared database handle; each method runs one statement and maps its rows or its
// count.
class alertStore : public service::AlertStore {
 public:
  explicit alertStore(std::shared_ptr<sql::DB> db) : db(std::move(db)) {}

  // Parameters go in by position: $1 to $3 are spend, limit and percent, $4 is the sync time, $5
  // is an empty sync error and $6 is the profile name. $7 and $8 are the event IDs and thresholds,
  // paired by position through unnest, so IDs[i] becomes the ID of Crossed[i]'s event. $9 is the
  // period, $10 the state for the highest new threshold, and $11 and $12 the month's bounds. A
  // name with no profile row stores nothing and returns an empty list, not an error. A disabled
  // profile gets its figures and sample but no events.
  std::expected<std::vector<domain::AlertEvent>, Error> StoreFigures(const Context& ctx, const std::string& name,
                                                                     const domain::QuotaData& q,
                                                                     const zarntypes::Time& at,
                                                                     const service::AlertPlan& plan) const override {
    // An empty PeriodStart is sent as a fixed date because $9 is cast to date. Example projection:
    // limit 100 and spend 40 now, with the run's earliest sample in the last 168 hours being 20
    // spent 20 hours ago. The rate is 20 over 72000 seconds, so with 10 hours left in the month
    // the projection is 40 + 10 = 50. Of two new thresholds, 50 and 80, only 80 gets FirstState,
    // with NEXT_ATTEMPT_AT set to the sync time when that state is pending; 50 is stored
    // superseded.
    auto events = ReadEvents(db->Query(
        ctx, kStoreFigures,
        {q.MonthlySpendUSD, q.MonthlyLimitUSD, q.UsagePercent, at, std::string(), name, UUIDArray(plan.IDs),
         dbo::NumberArray(plan.Crossed), plan.PeriodStart.empty() ? std::string("1970-01-01") : plan.PeriodStart,
         plan.FirstState, plan.MonthStart, plan.MonthEnd}));
    if (!events) return std::unexpected(errors::Wrap("repo.db.QueryContext", events.error()));
    return events;
  }

  std::expected<std::vector<domain::AlertEvent>, Error> ListAlerts(const Context& ctx, const std::string& profile,
                                                                   int limit) const override {
    auto events = ReadEvents(db->Query(ctx, kList, {profile, static_cast<int64_t>(limit)}));
    if (!events) return std::unexpected(errors::Wrap("repo.db.QueryContext", events.error()));
    return events;
  }

  // A nullopt list is bound as SQL NULL and any other list as array text, so {50, 90} is sent as
  // "{50,90}". An update that matches no profile is reported as "profile not found".
  Error SetAlertThresholds(const Context& ctx, const std::string& name,
                           const std::optional<std::vector<double>>& thresholds) const override {
    sql::Arg list = thresholds ? sql::Arg(dbo::NumberArray(*thresholds)) : sql::Arg(nullptr);
    auto res = db->Exec(ctx, kSetThresholds, {name, list, zarntypes::Time::Now()});
    if (!res) return errors::Wrap("repo.db.ExecContext", res.error());
    if (res->RowsAffected() == 0) return errors::New("profile not found: " + name);
    return {};
  }

  // At most one row comes back, since the claim's subquery picks one. When no event is due, the
  // result is an empty optional rather than an error.
  std::expected<std::optional<domain::AlertEvent>, Error> ClaimDueAlert(
      const Context& ctx, const zarntypes::Time& now, platform::chrono::Duration lease) const override {
    auto events = ReadEvents(db->Query(ctx, kClaim, {now, zarntypes::Time(now.Add(lease))}));
    if (!events) return std::unexpected(errors::Wrap("repo.db.QueryContext", events.error()));
    if (events->empty()) return std::optional<domain::AlertEvent>();
    return std::optional<domain::AlertEvent>(std::move(events->front()));
  }

  Error FinishAlert(const Context& ctx, const zarntypes::UUID& id, const std::string& state,
                    const zarntypes::Time& nextAttempt, const std::string& lastError) const override {
    auto res = db->Exec(ctx, kFinish, {id, state, nextAttempt, lastError});
    return res ? Error() : errors::Wrap("repo.db.ExecContext", res.error());
  }

  std::expected<zarntypes::Time, Error> NextAlertDue(const Context& ctx) const override {
    zarntypes::Time next;
    if (Error err = db->QueryRow(ctx, kNextDue).Scan({&next})) return std::unexpected(errors::Wrap("row.Scan", err));
    return next;
  }

  // Groups rows into one entry per profile by starting a new entry whenever the name changes,
  // which relies on kSamples ordering by PROFILE_ID. The groups come out in that ID order, each
  // with its samples oldest first. An empty profile selects all profiles.
  std::expected<std::vector<service::ProfileSamples>, Error> ListSamples(const Context& ctx,
                                                                         const zarntypes::Time& since,
                                                                         const std::string& profile) const override {
    auto rows = db->Query(ctx, kSamples, {since, profile});
    if (!rows) return std::unexpected(errors::Wrap("repo.db.QueryContext", rows.error()));
    std::vector<service::ProfileSamples> out;
    std::string name;
    domain::SpendSample sample;
    while (rows->Next()) {
      if (Error err = rows->Scan({&name, &sample.At, &sample.SpendUSD, &sample.LimitUSD})) {
        return std::unexpected(errors::Wrap("rows.Scan", err));
      }
      if (out.empty() || out.back().Name != name) out.push_back({name, {}});
      out.back().Samples.push_back(sample);
    }
    return out;
  }

  // Returns how many samples were deleted.
  std::expected<int64_t, Error> PruneSamples(const Context& ctx, const zarntypes::Time& before) const override {
    auto res = db->Exec(ctx, kPrune, {before});
    if (!res) return std::unexpected(errors::Wrap("repo.db.ExecContext", res.error()));
    return res->RowsAffected();
  }

 private:
  std::shared_ptr<sql::DB> db;
};

}  // namespace

// Builds the alert store over the given handle; Repository's constructor calls it.
std::shared_ptr<service::AlertStore> newAlertStore(std::shared_ptr<sql::DB> db) {
  return std::make_shared<alertStore>(std::move(db));
}

// Each alert method below forwards to Alerts, prefixes any failure with the store call's name, and
// passes results through unchanged.
std::expected<std::vector<domain::AlertEvent>, Error> Repository::StoreFigures(const Context& ctx,
                                                                               const std::string& name,
                                                                               const domain::QuotaData& q,
                                                                               const zarntypes::Time& at,
                                                                               const service::AlertPlan& plan) const {
  auto r = Alerts->StoreFigures(ctx, name, q, at, plan);
  if (!r) return std::unexpected(errors::Wrap("r.Alerts.StoreFigures", r.error()));
  return r;
}

std::expected<std::vector<domain::AlertEvent>, Error> Repository::ListAlerts(const Context& ctx,
                                                                             const std::string& profile,
                                                                             int limit) const {
  auto r = Alerts->ListAlerts(ctx, profile, limit);
  if (!r) return std::unexpected(errors::Wrap("r.Alerts.ListAlerts", r.error()));
  return r;
}

Error Repository::SetAlertThresholds(const Context& ctx, const std::string& name,
                                     const std::optional<std::vector<double>>& thresholds) const {
  return errors::Wrap("r.Alerts.SetAlertThresholds", Alerts->SetAlertThresholds(ctx, name, thresholds));
}

std::expected<std::optional<domain::AlertEvent>, Error> Repository::ClaimDueAlert(
    const Context& ctx, const zarntypes::Time& now, platform::chrono::Duration lease) const {
  auto r = Alerts->ClaimDueAlert(ctx, now, lease);
  if (!r) return std::unexpected(errors::Wrap("r.Alerts.ClaimDueAlert", r.error()));
  return r;
}

Error Repository::FinishAlert(const Context& ctx, const zarntypes::UUID& id, const std::string& state,
                              const zarntypes::Time& nextAttempt, const std::string& lastError) const {
  return errors::Wrap("r.Alerts.FinishAlert", Alerts->FinishAlert(ctx, id, state, nextAttempt, lastError));
}

std::expected<std::vector<service::ProfileSamples>, Error> Repository::ListSamples(const Context& ctx,
                                                                                   const zarntypes::Time& since,
                                                                                   const std::string& profile) const {
  auto r = Alerts->ListSamples(ctx, since, profile);
  if (!r) return std::unexpected(errors::Wrap("r.History.ListSamples", r.error()));
  return r;
}

std::expected<int64_t, Error> Repository::PruneSamples(const Context& ctx, const zarntypes::Time& before) const {
  auto r = Alerts->PruneSamples(ctx, before);
  if (!r) return std::unexpected(errors::Wrap("r.History.PruneSamples", r.error()));
  return r;
}

std::expected<zarntypes::Time, Error> Repository::NextAlertDue(const Context& ctx) const {
  auto r = Alerts->NextAlertDue(ctx);
  if (!r) return std::unexpected(errors::Wrap("r.Alerts.NextAlertDue", r.error()));
  return r;
}

}  // namespace quotarium::repository
