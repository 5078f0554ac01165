-- Converts the table `measurement` made by the earlier schema (character set utf8mb4, a
-- stop date that need not be unique) to the current one (db/schema.sql), keeping every
-- stored byte: each column goes through a binary string, so the bytes are taken over as
-- they are, never re-encoded. Run it once, as the database's administrator, in the
-- collector's database, while no collection runs:
--   mysql collector < /usr/share/collector/convert-table.sql
--
-- 1. Every value as bytes. A value longer than 32 bytes (only possible for text that other
--    programs stored) makes this statement fail as a whole, and the table stays as it was.
-- 2. The bytes as latin1, where every byte is valid: this cannot fail.
-- 3. The stop date unique. When two rows hold the same stop date this statement fails, and
--    the table stays converted with its old, non-unique key; the rows concerned are listed by
--      SELECT * FROM measurement WHERE stopdate IN (SELECT stopdate FROM measurement
--          GROUP BY stopdate HAVING COUNT(*) > 1) ORDER BY stopdate, MeasurementId;
--    remove the later ones and run the file again (steps 1 and 2 then change nothing).
SET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION';

ALTER TABLE `measurement`
    MODIFY `filter` VARBINARY(32) NOT NULL,
    MODIFY `flowrate` VARBINARY(32) NOT NULL,
    MODIFY `samplingtime` VARBINARY(32) NOT NULL,
    MODIFY `stoptime` VARBINARY(32) NOT NULL,
    MODIFY `stopdate` VARBINARY(32) NOT NULL,
    MODIFY `standard` VARBINARY(32) NOT NULL,
    MODIFY `operating` VARBINARY(32) NOT NULL,
    MODIFY `tam` VARBINARY(32) NOT NULL,
    MODIFY `tfm` VARBINARY(32) NOT NULL,
    MODIFY `tim` VARBINARY(32) NOT NULL,
    MODIFY `pam` VARBINARY(32) NOT NULL,
    MODIFY `cloggedfilter` VARBINARY(32) NOT NULL;

ALTER TABLE `measurement`
    DEFAULT CHARACTER SET = latin1 COLLATE = latin1_nopad_bin,
    MODIFY `filter` VARCHAR(32) CHARACTER SET latin1 COLLATE latin1_nopad_bin NOT NULL,
    MODIFY `flowrate` VARCHAR(32) CHARACTER SET latin1 COLLATE latin1_nopad_bin NOT NULL,
    MODIFY `samplingtime` VARCHAR(32) CHARACTER SET latin1 COLLATE latin1_nopad_bin NOT NULL,
    MODIFY `stoptime` VARCHAR(32) CHARACTER SET latin1 COLLATE latin1_nopad_bin NOT NULL,
    MODIFY `stopdate` VARCHAR(32) CHARACTER SET latin1 COLLATE latin1_nopad_bin NOT NULL,
    MODIFY `standard` VARCHAR(32) CHARACTER SET latin1 COLLATE latin1_nopad_bin NOT NULL,
    MODIFY `operating` VARCHAR(32) CHARACTER SET latin1 COLLATE latin1_nopad_bin NOT NULL,
    MODIFY `tam` VARCHAR(32) CHARACTER SET latin1 COLLATE latin1_nopad_bin NOT NULL,
    MODIFY `tfm` VARCHAR(32) CHARACTER SET latin1 COLLATE latin1_nopad_bin NOT NULL,
    MODIFY `tim` VARCHAR(32) CHARACTER SET latin1 COLLATE latin1_nopad_bin NOT NULL,
    MODIFY `pam` VARCHAR(32) CHARACTER SET latin1 COLLATE latin1_nopad_bin NOT NULL,
    MODIFY `cloggedfilter` VARCHAR(32) CHARACTER SET latin1 COLLATE latin1_nopad_bin NOT NULL;

ALTER TABLE `measurement`
    DROP KEY IF EXISTS `measurement_stopdate`,
    ADD UNIQUE KEY `measurement_stopdate` (`stopdate`);
