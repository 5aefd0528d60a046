// A card's small spend chart, drawn as SVG by the page itself: this month's
// spend (a line), the limit (a horizontal line) and the projection (dashed,
// to the month's end), with the projection in words under it.

const W = 160;
const H = 36;
const two = (n) => String(n).padStart(2, '0');
const day = (d) => d.toLocaleDateString('en-US', { month: 'short', day: 'numeric', timeZone: 'UTC' });

// "2026-12-01" as a UTC date.
const dateOf = (text) => new Date(`${text}T00:00:00Z`);

export function projectionWords(projection) {
  if (!projection) return 'not enough data yet';
  if (projection.limit_reached_at) return `limit reached around ${day(new Date(projection.limit_reached_at))}`;
  return `on track for $${projection.month_end_spend_usd.toFixed(2)} by ${day(dateOf(projection.period_end))}`;
}

// The chart of one profile's history ({points, projection}); '' with under two points this month.
export function renderChart(history, now = new Date()) {
  const projection = history && history.projection;
  const start = projection
    ? dateOf(projection.period_start)
    : new Date(`${now.getUTCFullYear()}-${two(now.getUTCMonth() + 1)}-01T00:00:00Z`);
  const end = projection ? dateOf(projection.period_end) : new Date(Date.UTC(start.getUTCFullYear(), start.getUTCMonth() + 1, 1));
  const points = ((history && history.points) || []).filter((p) => new Date(p.t) >= start);
  if (points.length < 2) return ''; // a line needs two points
  const last = points[points.length - 1];
  const limit = last.limit_usd;
  const top = Math.max(limit, ...points.map((p) => p.spend_usd), projection ? projection.month_end_spend_usd : 0) * 1.05 || 1;
  const x = (t) => ((t - start) / (end - start)) * W;
  const y = (v) => H - (v / top) * H;
  const fmt = (n) => n.toFixed(1);
  const spend = points.map((p) => `${fmt(x(new Date(p.t)))},${fmt(y(p.spend_usd))}`).join(' ');
  let parts = `<polyline class="spend-line fill-none stroke-blue-600 dark:stroke-blue-400" stroke-width="1.5" points="${spend}"/>`;
  if (limit > 0) {
    parts += `<line class="limit-line stroke-red-500" stroke-width="1" x1="0" x2="${W}" y1="${fmt(y(limit))}" y2="${fmt(y(limit))}"/>`;
  }
  if (projection) {
    parts += `<line class="projection-line stroke-neutral-400 dark:stroke-neutral-500" stroke-width="1.5" stroke-dasharray="4 3"` +
      ` x1="${fmt(x(new Date(last.t)))}" y1="${fmt(y(last.spend_usd))}" x2="${W}" y2="${fmt(y(projection.month_end_spend_usd))}"/>`;
  }
  return `<svg class="spend-chart mt-1 block" viewBox="0 0 ${W} ${H}" width="${W}" height="${H}" role="img"` +
    ` aria-label="spend this month">${parts}</svg>`;
}
