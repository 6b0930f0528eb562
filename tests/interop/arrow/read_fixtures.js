// Reads our Arrow IPC fixtures with the apache-arrow npm reader and checks
// that it sees exactly what each <name>.expect.json says: a file (not a
// stream) with the expected number of record batches, the schema metadata
// (keys, texts and order), and per field the name, Arrow type, nullability,
// metadata, null positions and values.
//
// Usage: node read_fixtures.js <write_fixtures binary> <work directory>
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const arrow = require('apache-arrow');

const [writer, dir] = process.argv.slice(2);
if (!writer || !dir) {
  console.error('usage: node read_fixtures.js <write_fixtures> <dir>');
  process.exit(2);
}
fs.rmSync(dir, { recursive: true, force: true });
fs.mkdirSync(dir, { recursive: true });
execFileSync(writer, [dir], { stdio: 'inherit' });

// The type as the fixtures spell it, built from the reader's own view.
function typeName(type) {
  switch (type.typeId) {
    case arrow.Type.Int:
      return (type.isSigned ? 'Int' : 'Uint') + type.bitWidth;
    case arrow.Type.Float:
      return { [arrow.Precision.SINGLE]: 'Float32', [arrow.Precision.DOUBLE]: 'Float64' }[type.precision] ||
        `Float(precision ${type.precision})`;
    case arrow.Type.Utf8: return 'Utf8';
    case arrow.Type.Binary: return 'Binary';
    case arrow.Type.Bool: return 'Bool';
    case arrow.Type.Timestamp:
      return `Timestamp<${arrow.TimeUnit[type.unit]}>` + (type.timezone ? `[${type.timezone}]` : '');
    default:
      return `unexpected type ${String(type)}`;
  }
}

function hex(bytes) {
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('hex');
}

// The reader's value at row j in the fixtures' notation.
function valueAt(vector, name, j) {
  const data = vector.data[0];
  switch (name) {
    case 'Int64': case 'Uint64':
      return vector.get(j).toString();
    case 'Timestamp<NANOSECOND>':
      // get() converts to milliseconds; the exact count is in the values.
      return data.values[data.offset + j].toString();
    case 'Float32': case 'Float64': {
      const d = vector.get(j);
      if (Number.isNaN(d)) return 'NaN';
      if (d === Infinity) return 'Infinity';
      if (d === -Infinity) return '-Infinity';
      return d;
    }
    case 'Binary':
      return hex(vector.get(j));
    default:
      return vector.get(j);
  }
}

function checkFixture(name) {
  const bytes = fs.readFileSync(path.join(dir, `${name}.arrow`));
  const want = JSON.parse(fs.readFileSync(path.join(dir, `${name}.expect.json`), 'utf8'));

  const reader = arrow.RecordBatchReader.from(bytes);
  reader.open();
  assert.ok(reader.isFile(), 'read as an IPC file');
  assert.equal(reader.numRecordBatches, want.numBatches, 'record batches in the footer');
  // The file's schema as read. (A table or batch derives its own schema
  // from its columns by name, which merges repeated field names; the
  // columns themselves stay positional.)
  const schema = reader.schema;
  const batch = want.numBatches ? reader.readRecordBatch(0) : null;
  assert.equal(arrow.tableFromIPC(bytes).numRows, want.numRows, 'rows');
  assert.deepEqual([...schema.metadata.entries()], want.schemaMetadata, 'schema metadata');
  assert.equal(schema.fields.length, want.fields.length, 'field count');

  want.fields.forEach((wf, i) => {
    const where = `field ${i} (${JSON.stringify(wf.name)})`;
    const field = schema.fields[i];
    assert.equal(field.name, wf.name, `${where}: name`);
    const tname = typeName(field.type);
    assert.equal(tname, wf.type, `${where}: type`);
    assert.equal(field.nullable, wf.nullable, `${where}: nullable`);
    assert.deepEqual([...field.metadata.entries()], wf.metadata, `${where}: metadata`);

    if (wf.values.length === 0) return;
    const vector = batch.getChildAt(i);
    assert.equal(typeName(vector.type), wf.type, `${where}: column type`);
    assert.equal(vector.length, wf.values.length, `${where}: length`);
    assert.equal(vector.data.length, 1, `${where}: one chunk`);
    let nulls = 0;
    wf.values.forEach((expected, j) => {
      if (expected === null) {
        nulls++;
        assert.equal(vector.isValid(j), false, `${where} row ${j}: null`);
        return;
      }
      assert.equal(vector.isValid(j), true, `${where} row ${j}: valid`);
      assert.deepEqual(valueAt(vector, tname, j), expected, `${where} row ${j}: value`);
    });
    assert.equal(vector.nullCount, nulls, `${where}: null count`);
  });
}

const names = fs.readdirSync(dir).filter((f) => f.endsWith('.arrow')).map((f) => f.slice(0, -6)).sort();
assert.ok(names.length >= 5, 'fixtures written');
let failed = 0;
for (const name of names) {
  try {
    checkFixture(name);
    console.log(`ok   ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e.message}`);
  }
}
process.exit(failed ? 1 : 0);
