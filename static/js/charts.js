// Time-series charts on uPlot, themed for the dark pages. A chart is created once and then fed
// new data (no re-creation on refresh: no flicker), and follows its container's width.
import uPlot from '/static/vendor/uPlot.esm.js';

const AXIS = '#9fb0a8';
const GRID = 'rgba(159, 176, 168, 0.12)';

export const COLORS = {
  hash: '#3ddc84',
  avg1: '#f2c14e',
  avg5: '#5aa9ff',
  avg15: '#c792ea',
  asic: '#ff9f43',
  vr: '#ff5d73',
  power: '#5aa9ff',
};

function axis(format) {
  return {
    stroke: AXIS,
    grid: { stroke: GRID, width: 1 },
    ticks: { stroke: GRID, width: 1 },
    font: '11px system-ui, sans-serif',
    values: format ? (u, splits, axisIdx, space, incr) => splits.map((v) => format(v, incr)) : undefined,
    // Room for the longest tick text ("11.05W"), never less than the usual width.
    size: (u, values) => (values ? Math.max(52, 16 + 7 * Math.max(0, ...values.map((v) => String(v).length))) : 52),
  };
}

// Time ticks: hours and minutes, with seconds when the ticks are less than a minute apart.
function timeTick(t, incr) {
  const opts = { hour: '2-digit', minute: '2-digit' };
  if (incr < 60) opts.second = '2-digit';
  return new Date(t * 1000).toLocaleTimeString('en-GB', opts);
}

// Decimals that tell ticks `incr` apart.
export function decimalsFor(incr) {
  if (!(incr > 0)) return 0;
  return Math.max(0, Math.min(4, Math.ceil(-Math.log10(incr) - 1e-9)));
}

// Hashrate ticks in GH/s, shown as TH/s from 1000 on ("1.25T"), as GH/s below ("512G").
export function hashTick(v, incr) {
  if (Math.abs(v) >= 1000) return `${(v / 1000).toFixed(decimalsFor(incr / 1000))}T`;
  return `${v.toFixed(decimalsFor(incr))}G`;
}

// `series`: [{label, color, width?, dash?, fill?}]; `format(v, incr)`: the y-axis tick text;
// `unit`: the unit appended in the legend.
export function createChart(container, { series, format, unit = '', height = 200, yRange }) {
  const opts = {
    width: Math.max(200, container.clientWidth || 300),
    height,
    cursor: { drag: { x: false, y: false }, points: { size: 6 } },
    legend: { live: true },
    scales: { x: { time: true }, y: yRange ? { range: yRange } : { auto: true } },
    axes: [
      { ...axis(timeTick), size: 30 },
      axis(format),
    ],
    series: [
      { label: 'time', value: (u, v) => (v === null || v === undefined ? '—' : new Date(v * 1000).toLocaleTimeString('en-GB')) },
      ...series.map((s) => ({
        label: s.label,
        stroke: s.color,
        width: s.width || 2,
        dash: s.dash,
        fill: s.fill,
        spanGaps: false,
        points: { show: false },
        value: (u, v) => (v === null || v === undefined ? '—' : `${v.toFixed(1)}${unit ? ` ${unit}` : ''}`),
      })),
    ],
  };
  const empty = [[], ...series.map(() => [])];
  const plot = new uPlot(opts, empty, container);
  let lastWidth = opts.width;
  const observer = new ResizeObserver(() => {
    const width = Math.max(200, Math.floor(container.clientWidth));
    if (width !== lastWidth) {
      lastWidth = width;
      plot.setSize({ width, height });
    }
  });
  observer.observe(container);
  return {
    plot,
    setData(columns) {
      plot.setData(columns);
    },
  };
}

// Mean of the last `window` values ending at each index (fewer at the start), for the rolling
// lines drawn over the hashrate history.
export function rolling(values, window) {
  const out = new Array(values.length);
  let sum = 0;
  let count = 0;
  for (let i = 0; i < values.length; i += 1) {
    const v = values[i];
    if (typeof v === 'number') {
      sum += v;
      count += 1;
    }
    const drop = i - window;
    if (drop >= 0 && typeof values[drop] === 'number') {
      sum -= values[drop];
      count -= 1;
    }
    out[i] = count > 0 ? sum / count : null;
  }
  return out;
}
